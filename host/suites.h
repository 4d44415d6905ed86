// A host suite held for the length of one scope: acquired by name and
// version, released on every way out, exceptions included.
#pragma once

#include <cstdint>

#include "host/host_sdk.h"

namespace vn::host {

template <class Suite>
class SuiteRef {
public:
    SuiteRef(const SPBasicSuite* basic, const char* name, std::int32_t version)
        : basic_(basic), name_(name), version_(version)
    {
        const void* p = nullptr;
        if (basic_ && basic_->AcquireSuite && basic_->AcquireSuite(name_, version_, &p) == 0) {
            acquired_ = true;
            suite_ = static_cast<const Suite*>(p);
        }
    }
    ~SuiteRef()
    {
        if (acquired_ && basic_->ReleaseSuite) basic_->ReleaseSuite(name_, version_);
    }
    SuiteRef(const SuiteRef&) = delete;
    SuiteRef& operator=(const SuiteRef&) = delete;

    // Null when the host does not offer the suite.
    const Suite* get() const { return suite_; }
    const Suite* operator->() const { return suite_; }
    explicit operator bool() const { return suite_ != nullptr; }

private:
    const SPBasicSuite* basic_;
    const char* name_;
    std::int32_t version_;
    bool acquired_ = false;
    const Suite* suite_ = nullptr;
};

} // namespace vn::host
