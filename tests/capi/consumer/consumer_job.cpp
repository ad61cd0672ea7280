// A C++ program built against an installed copy of the library through the header of the
// file job, included at its place in the sources and at the place earlier versions
// installed it at, both in one translation unit. Runs one file job on the file named and
// prints its JSON record on one line (with the external decoder, a missing file gives the
// "could not decode" record, whatever decoder is installed).
//
// Usage: consumer_job <file> <tag>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codegen/codegen.h"
#include "frontend/codegen_file.h"
#include "job/codegen_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <tag>\n", argv[0]);
        return 2;
    }
    std::string name = argv[1];
    codegen_response_t* response = codegen_file(&name[0], 0, 0, std::atoi(argv[2]));
    char* json = make_json_string(response);
    std::printf("%s\n", json);
    delete response->codegen;
    std::free(response);
    std::free(json);
    return 0;
}
