// kqdertool COMMAND ARGS...: the bank library's DER layer from the shell.
#include "dertool/Commands.h"

#include <cstdio>
#include <cstring>

namespace {

void usage()
{
    // Both usage texts end with a line break, so they need no separator.
    std::fprintf(stderr, "usage: kqdertool COMMAND ARGS...\n%s%s", dertool::kPkcs7Usage,
                 dertool::kSm2Usage);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    // The argc check must come first: with argc 1 the range would start behind its end. With argc
    // 2 it is empty.
    const dertool::Args args(argv + 2, argv + argc);
    const char* command = argv[1];
    // Compares whole names, so "pkcs7-sm2" does not match here.
    if (std::strcmp(command, "pkcs7") == 0)
        return dertool::runPkcs7(args);
    if (std::strcmp(command, "pkcs7-sm2") == 0)
        return dertool::runPkcs7Sm2(args);
    if (std::strcmp(command, "sm2-cipher") == 0)
        return dertool::runSm2Cipher(args);
    if (std::strcmp(command, "sm2-envelope") == 0)
        return dertool::runSm2Envelope(args);
    usage();
    return 2;
}
