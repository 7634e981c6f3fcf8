// Replays fuzz inputs without libFuzzer: every file of the folders (and
// every file) named goes once through the target's LLVMFuzzerTestOneInput,
// in a buffer of exactly its size as the fuzzer hands it over. A broken
// check aborts, which fails the replay.
//   replay_TARGET FOLDER_OR_FILE...
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined only by the targets that need it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The input being run, named when it ends the process.
std::string current;

extern "C" void on_fatal_signal(int sig) {
    const char head[] = "replay: the input that failed: ";
    [[maybe_unused]] auto a = write(2, head, sizeof head - 1);
    [[maybe_unused]] auto b = write(2, current.data(), current.size());
    [[maybe_unused]] auto c = write(2, "\n", 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The files named, and those directly in the folders named, each folder's
// in name order so that a failing input is found the same way every time.
bool collect(int argc, char** argv, std::vector<fs::path>& files) {
    for (int i = 1; i < argc; ++i) {
        fs::path p = argv[i];
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> in_folder;
            std::error_code entry_ec;
            for (const auto& e : fs::directory_iterator(p, ec))
                if (e.is_regular_file(entry_ec)) in_folder.push_back(e.path());
            if (ec) {
                std::fprintf(stderr, "replay: cannot read the folder %s\n", argv[i]);
                return false;
            }
            std::sort(in_folder.begin(), in_folder.end());
            files.insert(files.end(), in_folder.begin(), in_folder.end());
        } else if (fs::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::uint8_t chunk[1 << 14];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: replay_TARGET FOLDER_OR_FILE...\n", stderr);
        return 2;
    }
    std::vector<fs::path> files;
    if (!collect(argc, argv, files)) return 2;
    std::signal(SIGABRT, on_fatal_signal);
    std::signal(SIGSEGV, on_fatal_signal);
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    for (const fs::path& path : files) {
        current = path.string();
        std::vector<std::uint8_t> bytes;
        if (!read_file(current, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", current.c_str());
            return 1;
        }
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", files.size());
    return 0;
}
