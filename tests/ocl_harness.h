// A small OpenCL runner for tests: makes a context and an in-order queue on
// the first OpenCL device (PoCL here), builds the embedded kernel program
// once through the plug-in's own device setup, and runs one kernel by id
// over host vectors, so that tests can compare every kernel's OpenCL result
// with the CPU's bit for bit.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/opencl/opencl_device.h"
#include "kernel_runner.h"
#include "kernels/kernel_names.h"
#include "kernels/vn_types.h"

class OclHarness {
public:
    // ok() is false (with message()) when no OpenCL device exists or the
    // device setup fails (a build failure carries the build log).
    OclHarness()
    {
        cl_uint np = 0;
        if (clGetPlatformIDs(0, nullptr, &np) != CL_SUCCESS || np == 0) {
            msg_ = "no OpenCL platform";
            return;
        }
        std::vector<cl_platform_id> plats(np);
        clGetPlatformIDs(np, plats.data(), nullptr);
        for (auto p : plats) {
            if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &dev_, nullptr) == CL_SUCCESS) break;
            dev_ = nullptr;
        }
        if (!dev_) {
            msg_ = "no OpenCL device";
            return;
        }
        cl_int err = 0;
        ctx_ = clCreateContext(nullptr, 1, &dev_, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) {
            msg_ = "clCreateContext failed";
            return;
        }
        queue_ = clCreateCommandQueue(ctx_, dev_, 0, &err);
        device_.reset(make_opencl_device(opencl_api(), ctx_, dev_, queue_, vn_opencl_program, vn_opencl_program_size,
                                         &msg_));
        if (!device_) return;
        prog_ = device_->program;
        ok_ = true;
    }
    ~OclHarness()
    {
        device_.reset();
        if (queue_) clReleaseCommandQueue(queue_);
        if (ctx_) clReleaseContext(ctx_);
    }
    bool ok() const { return ok_; }
    const std::string& message() const { return msg_; }
    cl_program program() const { return prog_; }
    cl_context context() const { return ctx_; }
    cl_device_id device() const { return dev_; }
    cl_command_queue queue() const { return queue_; }
    // The plug-in's OpenCL device on this context and queue.
    OpenCLDevice* opencl_device() const { return device_.get(); }

    // Runs kernel id over gw x gh with the given buffers (read back into the
    // same vectors afterwards). Returns an empty string or the failing call.
    std::string run(int id, int gw, int gh, std::vector<std::vector<float>*> bufs, VNKP kp)
    {
        kp.gw = gw;
        kp.gh = gh;
        cl_int err = 0;
        cl_kernel k = clCreateKernel(prog_, vn_kernel_entry_name(id), &err);
        if (err != CL_SUCCESS) return "clCreateKernel " + std::to_string(err);
        std::vector<cl_mem> mems;
        std::string fail;
        for (size_t i = 0; i < bufs.size() && fail.empty(); ++i) {
            size_t bytes = bufs[i]->size() * 4;
            if (bytes == 0) bytes = 4;
            cl_mem m = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes,
                                      bufs[i]->empty() ? &dummy_ : bufs[i]->data(), &err);
            if (err != CL_SUCCESS) fail = "clCreateBuffer " + std::to_string(err);
            mems.push_back(m);
            if (fail.empty()) clSetKernelArg(k, (cl_uint)i, sizeof(cl_mem), &mems.back());
        }
        if (fail.empty() && clSetKernelArg(k, (cl_uint)bufs.size(), sizeof(VNKP), &kp) != CL_SUCCESS)
            fail = "clSetKernelArg(kp)";
        if (fail.empty()) {
            size_t global[2] = {(size_t)gw, (size_t)gh};
            err = clEnqueueNDRangeKernel(queue_, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
            if (err != CL_SUCCESS) fail = "clEnqueueNDRangeKernel " + std::to_string(err);
        }
        for (size_t i = 0; i < mems.size(); ++i) {
            if (fail.empty() && !bufs[i]->empty())
                clEnqueueReadBuffer(queue_, mems[i], CL_TRUE, 0, bufs[i]->size() * 4, bufs[i]->data(), 0, nullptr,
                                    nullptr);
            if (mems[i]) clReleaseMemObject(mems[i]);
        }
        clReleaseKernel(k);
        return fail;
    }

private:
    bool ok_ = false;
    std::string msg_;
    cl_device_id dev_ = nullptr;
    cl_context ctx_ = nullptr;
    cl_command_queue queue_ = nullptr;
    std::unique_ptr<OpenCLDevice> device_;
    cl_program prog_ = nullptr; // the device's
    float dummy_ = 0.0f;
};

// The one harness of a test process: PoCL builds the program once.
inline OclHarness& shared_ocl()
{
    static OclHarness h;
    return h;
}
