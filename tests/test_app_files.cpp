// velnor's output files hold every byte written to them, whichever way the
// bytes go: a megabyte and more goes past the page cache in whole blocks
// where the file system takes that, the rest of a write, and writes at
// positions off a block boundary, through it.
#include <fstream>
#include <iterator>
#include <random>

#include "app/files.h"
#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

TEST_F(App, OutputFilesHoldEveryByteWrittenWhicheverWayTheyGo)
{
    constexpr std::size_t MiB = std::size_t(1) << 20;
    std::vector<char> source(5 * MiB);
    std::mt19937 rng(7);
    for (char& c : source) c = (char)(rng() & 0xff);
    struct Part {
        std::size_t from, size;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"below a megabyte", {{0, 1000}}},
        {"whole blocks", {{0, 2 * MiB}}},
        {"a last part of a block, from an odd address", {{1, MiB + 3295}}},
        {"a position off a block boundary", {{0, 7}, {7, 3 * MiB}}},
        {"large, small, large", {{0, MiB}, {MiB, 100}, {MiB + 100, MiB + 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("out.bin");
        std::string want;
        {
            velnor::OutputFile file(name, true);
            for (const Part& p : c.parts) {
                file.write(source.data() + p.from, p.size);
                want.append(source.data() + p.from, p.size);
            }
            EXPECT_EQ(file.size(), (std::int64_t)want.size());
            file.commit();
        }
        std::ifstream in(name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

} // namespace
