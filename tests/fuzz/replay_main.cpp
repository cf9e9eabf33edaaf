// Replays the inputs of a fuzz target without libFuzzer: every file of the
// directories (or the files) named on the command line goes once through
// LLVMFuzzerTestOneInput, in name order. A failed invariant aborts with its
// reason; a missing directory, an unreadable file or no input at all is an
// error too, so that a lost corpus cannot pass unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", file.c_str());  // the input being run, should it fail
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = 0;
    for (int a = 1; a < argc; ++a) {
        const fs::path path(argv[a]);
        std::error_code ec;
        std::vector<fs::path> files;
        if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
        } else if (fs::is_directory(path, ec)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[a]);
            return 2;
        }
        for (const auto& f : files)
            if (!replay(f)) return 2;
        std::printf("replayed %zu inputs from %s\n", files.size(), argv[a]);
        total += files.size();
    }
    if (total == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    return 0;
}
