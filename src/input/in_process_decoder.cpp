// Finds the in-process decoder source. A program that links the source has it directly;
// otherwise it is loaded once from the module libquorvel-libav.so, looked for beside the
// file holding this code (the program or the library) and in ../lib from there. The
// module brings in the decoder libraries (well over a hundred shared objects, tens of
// milliseconds to load), which is why they are not linked into the program itself.
#include "input/in_process_decoder.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

// Defined by the in-process source when it is linked into the program.
extern "C" AudioStreamInput* quorvel_new_libav_stream_input() __attribute__((weak));
extern "C" bool quorvel_libav_stream_input_refused(const AudioStreamInput* source)
    __attribute__((weak));

namespace {

const char kModuleName[] = "libquorvel-libav.so";

struct Entry {
    AudioStreamInput* (*create)();
    bool (*refused)(const AudioStreamInput*);
};

// The directory of the file that holds this code, or an empty text.
std::string OwnDirectory() {
    Dl_info info;
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) != 0 && info.dli_fname != nullptr)
        path = info.dli_fname;
    // For the program itself the loader may only know the name it was started by.
    if (path.find('/') == std::string::npos) path = "/proc/self/exe";
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::string();
    const std::string full = resolved;
    return full.substr(0, full.rfind('/'));
}

Entry FindEntry() {
    if (quorvel_new_libav_stream_input != nullptr && quorvel_libav_stream_input_refused != nullptr)
        return {quorvel_new_libav_stream_input, quorvel_libav_stream_input_refused};
    const std::string directory = OwnDirectory();
    if (directory.empty()) return {nullptr, nullptr};
    for (const std::string& candidate :
         {directory + "/" + kModuleName, directory + "/../lib/" + kModuleName}) {
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) continue;
        Entry entry;
        entry.create = reinterpret_cast<AudioStreamInput* (*)()>(
            dlsym(module, "quorvel_new_libav_stream_input"));
        entry.refused = reinterpret_cast<bool (*)(const AudioStreamInput*)>(
            dlsym(module, "quorvel_libav_stream_input_refused"));
        if (entry.create != nullptr && entry.refused != nullptr) return entry;  // kept loaded
        dlclose(module);
    }
    return {nullptr, nullptr};
}

const Entry& InProcessEntry() {
    static const Entry entry = FindEntry();
    return entry;
}

}  // namespace

bool in_process_decoder_available() { return InProcessEntry().create != nullptr; }

AudioStreamInput* new_in_process_source() {
    const Entry& entry = InProcessEntry();
    return entry.create != nullptr ? entry.create() : nullptr;
}

bool in_process_source_refused(const AudioStreamInput* source) {
    return InProcessEntry().refused(source);
}
