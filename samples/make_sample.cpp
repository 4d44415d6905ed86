// Makes the bundled sample: a few frames of a photograph panned slowly, with
// camera-like noise, and the same frames without noise as the reference.
//
//   make_sample PHOTO.png OUTDIR
//
// Run by hand (see README.md here); the build and the tests only read its
// output. The photograph is reduced to a third of its size by averaging
// (which also removes its own compression artefacts), and each frame is a
// 480x270 window of that, moved by 1.25 pixels right and 0.5 down per frame
// with Catmull-Rom interpolation.
//
// The noise is made in linear light, as a sensor makes it: variance
// A x L + B for a linear value L (shot noise plus read noise), a common part
// shared by the three channels (as demosaicing leaves it) and a slight
// spatial correlation; the noisy values are then encoded again and clipped.
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 5;
constexpr int kWidth = 480, kHeight = 270;
constexpr double kOriginX = 40.0, kOriginY = 18.0;
constexpr double kStepX = 1.25, kStepY = 0.5;
constexpr double kShot = 0.0035, kRead = 0.00005, kShared = 0.3;
constexpr double kGamma = 2.2;

struct Plane {
    int w = 0, h = 0;
    std::vector<float> v; // RGB interleaved
    float at(int x, int y, int c) const
    {
        x = x < 0 ? 0 : x >= w ? w - 1 : x;
        y = y < 0 ? 0 : y >= h ? h - 1 : y;
        return v[((std::size_t)y * w + x) * 3 + c];
    }
};

double cubic(double p0, double p1, double p2, double p3, double t)
{
    return p1 + 0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
}

double sample(const Plane& p, double x, double y, int c)
{
    const int ix = (int)std::floor(x), iy = (int)std::floor(y);
    const double fx = x - ix, fy = y - iy;
    double rows[4];
    for (int j = 0; j < 4; ++j)
        rows[j] = cubic(p.at(ix - 1, iy - 1 + j, c), p.at(ix, iy - 1 + j, c), p.at(ix + 1, iy - 1 + j, c),
                        p.at(ix + 2, iy - 1 + j, c), fx);
    return cubic(rows[0], rows[1], rows[2], rows[3], fy);
}

bool write_png(const std::string& path, const std::vector<float>& rgb)
{
    std::vector<unsigned char> bytes(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const double v = rgb[i] < 0.0f ? 0.0 : rgb[i] > 1.0f ? 1.0 : rgb[i];
        bytes[i] = (unsigned char)std::lround(v * 255.0);
    }
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec spec(kWidth, kHeight, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("png:compressionLevel", 9);
    return out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::UINT8, bytes.data()) && out->close();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sample PHOTO.png OUTDIR\n");
        return 2;
    }
    auto in = OIIO::ImageInput::open(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const OIIO::ImageSpec& spec = in->spec();
    std::vector<float> full((std::size_t)spec.width * spec.height * spec.nchannels);
    if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, full.data())) return 1;

    Plane small;
    small.w = spec.width / 3;
    small.h = spec.height / 3;
    small.v.assign((std::size_t)small.w * small.h * 3, 0.0f);
    for (int y = 0; y < small.h; ++y)
        for (int x = 0; x < small.w; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0.0;
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i)
                        s += full[((std::size_t)(3 * y + j) * spec.width + 3 * x + i) * spec.nchannels + c];
                small.v[((std::size_t)y * small.w + x) * 3 + c] = (float)(s / 9.0);
            }

    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // A three-tap blur of 0.1, 0.8, 0.1 in each direction keeps 0.66 of the
    // noise's standard deviation per direction; the field is scaled back.
    const double tap[3] = {0.1, 0.8, 0.1};
    const double keep = std::sqrt(0.1 * 0.1 + 0.8 * 0.8 + 0.1 * 0.1);
    for (int f = 0; f < kFrames; ++f) {
        std::vector<float> clean((std::size_t)kWidth * kHeight * 3), noisy(clean.size());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    clean[((std::size_t)y * kWidth + x) * 3 + c] =
                        (float)sample(small, kOriginX + f * kStepX + x, kOriginY + f * kStepY + y, c);

        const int pw = kWidth + 2, ph = kHeight + 2;
        std::vector<double> white((std::size_t)pw * ph * 3);
        for (std::size_t i = 0; i < white.size(); i += 3) {
            const double shared = gauss(rng);
            for (int c = 0; c < 3; ++c)
                white[i + c] = std::sqrt(1.0 - kShared) * gauss(rng) + std::sqrt(kShared) * shared;
        }
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    double n = 0.0;
                    for (int j = 0; j < 3; ++j)
                        for (int i = 0; i < 3; ++i)
                            n += tap[i] * tap[j] * white[((std::size_t)(y + j) * pw + x + i) * 3 + c];
                    n /= keep * keep;
                    const std::size_t k = ((std::size_t)y * kWidth + x) * 3 + c;
                    const double v = clean[k] < 0.0f ? 0.0 : clean[k] > 1.0f ? 1.0 : clean[k];
                    const double L = std::pow(v, kGamma);
                    const double Ln = std::max(L + n * std::sqrt(kShot * L + kRead), 0.0);
                    noisy[k] = (float)std::pow(Ln, 1.0 / kGamma);
                }
        char name[64];
        std::snprintf(name, sizeof name, "/noisy.%04d.png", f);
        if (!write_png(argv[2] + std::string(name), noisy)) return 1;
        std::snprintf(name, sizeof name, "/clean.%04d.png", f);
        if (!write_png(argv[2] + std::string(name), clean)) return 1;
    }
    return 0;
}
