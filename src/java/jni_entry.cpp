// Java entry point: com.tarnwick.music.fingerprint.Codegen.genCode runs one file job on
// the calling thread and returns its JSON text, or the message of the failure that
// stopped it.
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "input/ffmpeg_stream_input.h"
#include "java/modified_utf8.h"
#include "job/codegen_file.h"

namespace {

const char kUnknownFailure[] = "Unknown failure occurred\n";

// One copy of every decoder directory ever passed in. ffmpegPath points into this
// table, and a job on any thread may read the text it points to at any time, so an
// entry is never removed; the table lives on past static destruction for the same
// reason. Memory grows with the number of distinct directories, not with the calls.
const char* intern_directory(const std::string& directory) {
    static std::mutex* const mutex = new std::mutex;
    static std::set<std::string>* const table = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    return table->insert(directory).first->c_str();
}

// The standard UTF-8 of a Java string, with the JVM's text handed back as soon as it is
// converted. Null (with the JVM's exception pending) when the JVM cannot provide it.
class JavaText {
  public:
    JavaText(JNIEnv* env, jstring string) : env_(env), string_(string) {
        chars_ = env->GetStringUTFChars(string, nullptr);
    }
    ~JavaText() { Release(); }
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;

    bool Obtained() const { return chars_ != nullptr; }
    // Converts the text and releases the JVM's copy.
    std::string TakeUtf8() {
        std::string text = modified_utf8_to_utf8(chars_);
        Release();
        return text;
    }

  private:
    void Release() {
        if (chars_ != nullptr) {
            env_->ReleaseStringUTFChars(string_, chars_);
            chars_ = nullptr;
        }
    }

    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

void throw_java(JNIEnv* env, const char* class_name, const char* message) {
    jclass type = env->FindClass(class_name);
    if (type != nullptr) env->ThrowNew(type, message);
    // When FindClass fails its own exception is pending, which serves as well.
}

bool is_plain_ascii(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x80) return false;
    }
    return true;
}

// A Java string of a failure message (standard UTF-8). Never throws, as it runs in the
// handlers: a conversion that cannot get memory gives the unknown failure text.
jstring java_string(JNIEnv* env, const char* text) noexcept {
    if (is_plain_ascii(text)) return env->NewStringUTF(text);
    try {
        const std::string modified = utf8_to_modified_utf8(text, std::strlen(text));
        return env->NewStringUTF(modified.c_str());
    } catch (...) {
        return env->NewStringUTF(kUnknownFailure);
    }
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_com_tarnwick_music_fingerprint_Codegen_genCode(
    JNIEnv* env, jobject /*receiver*/, jstring filename, jint start_offset, jint duration,
    jstring directory) {
    if (filename == nullptr || directory == nullptr) {
        throw_java(env, "java/lang/NullPointerException",
                   filename == nullptr ? "filename is null" : "decoder directory is null");
        return nullptr;
    }
    try {
        std::string name;
        {
            JavaText directory_text(env, directory);
            if (!directory_text.Obtained()) return nullptr;
            const std::string decoder_directory = directory_text.TakeUtf8();
            // A NUL would cut the text short and name a different directory.
            if (decoder_directory.find('\0') != std::string::npos) {
                throw_java(env, "java/lang/IllegalArgumentException",
                           "decoder directory contains U+0000");
                return nullptr;
            }
            ffmpegPath.store(intern_directory(decoder_directory));

            JavaText filename_text(env, filename);
            if (!filename_text.Obtained()) return nullptr;
            name = filename_text.TakeUtf8();
            if (name.find('\0') != std::string::npos) {
                throw_java(env, "java/lang/IllegalArgumentException", "filename contains U+0000");
                return nullptr;
            }
        }

        // Each text is released as soon as the next one is made from it.
        std::string text;
        {
            const std::string json =
                RecordJson(RunFileJob(name.c_str(), start_offset, duration, 0));
            text = utf8_to_modified_utf8(json.data(), json.size());
        }
        return env->NewStringUTF(text.c_str());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return java_string(env, e.what());
    } catch (...) {
        std::fputs(kUnknownFailure, stderr);
        return java_string(env, kUnknownFailure);
    }
}
