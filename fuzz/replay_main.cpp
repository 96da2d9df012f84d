// Runs a fuzz target's entry point over files and directories of inputs,
// for builds without libFuzzer (the regression corpus in the normal test
// suite).  Every regular file named, or found directly in a directory
// named, is one input.  Exits nonzero when nothing was run; a failing
// input aborts, as under the fuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RunFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
    // A copy of exactly the input's size, so that reads past it show.
    std::vector<uint8_t> exact(bytes);
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long runs = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (!IsDir(arg)) {
            if (RunFile(arg)) runs++;
            continue;
        }
        std::vector<std::string> names;
        if (DIR *d = opendir(arg.c_str())) {
            while (dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.empty() || name[0] == '.' || IsDir(arg + "/" + name)) continue;
                names.push_back(arg + "/" + name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &n : names)
            if (RunFile(n)) runs++;
    }
    std::fprintf(stderr, "%ld inputs ran\n", runs);
    return runs > 0 ? 0 : 1;
}
