// Runs a fuzz target without libFuzzer: over the files named on the command
// line, or over pseudo-random inputs with --random N.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--random") == 0) {
        std::mt19937 random(20261222);
        long rounds = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < rounds; i++) {
            std::vector<uint8_t> input(random() % 600);
            for (auto &byte : input)
                byte = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        std::printf("%ld random inputs done\n", rounds);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
