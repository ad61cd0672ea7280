// Java entry points of com.tarnwick.music.fingerprint.CodegenStream: a thin layer over
// the streaming C interface (quorvel_stream_*). The Java class checks its arguments and
// its state (closed, finished) and serialises the calls on one object; the native side
// copies the samples out of the Java arrays in pieces, so that no array is pinned and no
// reference is kept past a call.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <string>

#include "capi/quorvel.h"
#include "java/modified_utf8.h"
#include "job/codegen_file.h"
#include "job/record_json.h"

namespace {

// What a Java object's handle points to.
struct JavaStream {
    quorvel_stream* stream = nullptr;
    int start_offset = 0;
    double seconds = 0.0;  // spent in the pipeline, for the record's codegen_time
};

// Samples copied out of a Java array at a time.
constexpr jsize kPiece = 4096;

const char kUnknownFailure[] = "Unknown failure occurred\n";

JavaStream* from_handle(jlong handle) {
    return reinterpret_cast<JavaStream*>(static_cast<intptr_t>(handle));
}

void throw_java(JNIEnv* env, const char* class_name, const char* message) {
    jclass type = env->FindClass(class_name);
    if (type != nullptr) env->ThrowNew(type, message);
    // When FindClass fails its own exception is pending, which serves as well.
}

// Raises the Java exception that a failed call of the C interface stands for. A refused
// input is not one: a feed that takes the signal over the limit is reported, as the
// whole-buffer call reports it, by finish.
void throw_status(JNIEnv* env, quorvel_status status, const quorvel_error* error) {
    if (status == QUORVEL_ERROR_OUT_OF_MEMORY) {
        throw_java(env, "java/lang/OutOfMemoryError", "out of memory in the fingerprint pipeline");
    } else if (status == QUORVEL_ERROR_INVALID_ARGUMENT) {
        throw_java(env, "java/lang/IllegalStateException", quorvel_error_message(error));
    } else {
        throw_java(env, "java/lang/RuntimeException", quorvel_error_message(error));
    }
}

// Feeds length samples of a Java array from offset on, kPiece at a time.
template <typename Sample, typename Array, typename GetRegion, typename FeedSamples>
void feed(JNIEnv* env, jlong handle, Array array, jint offset, jint length, GetRegion get_region,
          FeedSamples feed_samples) {
    JavaStream* java_stream = from_handle(handle);
    Sample piece[kPiece];
    const auto start = std::chrono::steady_clock::now();
    // A feed that takes the signal over the limit takes none of its samples, as in the C
    // interface: the stream is given the whole count at once, which it refuses before
    // reading a sample (so the pointer to the first piece is never read past).
    if (static_cast<size_t>(length) >
        QUORVEL_MAX_SAMPLES - quorvel_stream_sample_count(java_stream->stream)) {
        quorvel_error* error = nullptr;
        const quorvel_status status =
            feed_samples(java_stream->stream, piece, static_cast<size_t>(length), &error);
        if (status != QUORVEL_ERROR_INPUT_REFUSED) throw_status(env, status, error);
        quorvel_error_free(error);
        return;
    }
    for (jint done = 0; done < length;) {
        const jsize count = length - done < kPiece ? length - done : kPiece;
        (env->*get_region)(array, offset + done, count, piece);
        if (env->ExceptionCheck()) break;
        quorvel_error* error = nullptr;
        const quorvel_status status =
            feed_samples(java_stream->stream, piece, static_cast<size_t>(count), &error);
        if (status != QUORVEL_OK && status != QUORVEL_ERROR_INPUT_REFUSED) {
            throw_status(env, status, error);
            quorvel_error_free(error);
            break;
        }
        quorvel_error_free(error);
        // Over the limit: nothing more is taken; finish tells.
        if (status == QUORVEL_ERROR_INPUT_REFUSED) break;
        done += count;
    }
    java_stream->seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A Java string of text in standard UTF-8.
jstring java_string(JNIEnv* env, const std::string& text) {
    const std::string modified = utf8_to_modified_utf8(text.data(), text.size());
    return env->NewStringUTF(modified.c_str());
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_tarnwick_music_fingerprint_CodegenStream_nativeNew(
    JNIEnv* env, jclass /*type*/, jint start_offset) {
    JavaStream* java_stream = new (std::nothrow) JavaStream;
    if (java_stream == nullptr) {
        throw_java(env, "java/lang/OutOfMemoryError", "out of memory for a stream");
        return 0;
    }
    java_stream->start_offset = start_offset;
    quorvel_error* error = nullptr;
    const quorvel_status status = quorvel_stream_new(start_offset, &java_stream->stream, &error);
    if (status != QUORVEL_OK) {
        // The only input a new stream refuses is its start offset: a bad argument.
        if (status == QUORVEL_ERROR_INPUT_REFUSED) {
            throw_java(env, "java/lang/IllegalArgumentException", quorvel_error_message(error));
        } else {
            throw_status(env, status, error);
        }
        quorvel_error_free(error);
        delete java_stream;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(java_stream));
}

JNIEXPORT void JNICALL Java_com_tarnwick_music_fingerprint_CodegenStream_nativeFeedShorts(
    JNIEnv* env, jclass /*type*/, jlong handle, jshortArray samples, jint offset, jint length) {
    feed<jshort>(env, handle, samples, offset, length, &JNIEnv::GetShortArrayRegion,
                 quorvel_stream_feed_pcm16);
}

JNIEXPORT void JNICALL Java_com_tarnwick_music_fingerprint_CodegenStream_nativeFeedFloats(
    JNIEnv* env, jclass /*type*/, jlong handle, jfloatArray samples, jint offset, jint length) {
    feed<jfloat>(env, handle, samples, offset, length, &JNIEnv::GetFloatArrayRegion,
                 quorvel_stream_feed_float);
}

// The JSON record of genCode for the samples fed (no file name, no duration asked for,
// nothing decoded), or, when the pipeline refuses them, the message ending in a newline
// that genCode returns for the same samples.
JNIEXPORT jstring JNICALL Java_com_tarnwick_music_fingerprint_CodegenStream_nativeFinish(
    JNIEnv* env, jclass /*type*/, jlong handle) {
    JavaStream* java_stream = from_handle(handle);
    const auto start = std::chrono::steady_clock::now();
    quorvel_fingerprint* fingerprint = nullptr;
    quorvel_error* error = nullptr;
    const quorvel_status status = quorvel_stream_finish(java_stream->stream, &fingerprint, &error);
    java_stream->seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == QUORVEL_ERROR_OUT_OF_MEMORY || status == QUORVEL_ERROR_INVALID_ARGUMENT) {
        throw_status(env, status, error);
        quorvel_error_free(error);
        return nullptr;
    }
    try {
        std::string text;
        if (status != QUORVEL_OK) {
            text = std::string(quorvel_error_message(error)) + "\n";
        } else {
            FileJobResult result;
            result.start_offset = java_stream->start_offset;
            result.codegen_time = java_stream->seconds;
            result.samples_decoded =
                static_cast<int>(quorvel_stream_sample_count(java_stream->stream));
            result.code_string = quorvel_fingerprint_code_string(fingerprint);
            result.code_count = static_cast<int>(quorvel_fingerprint_code_count(fingerprint));
            text = RecordJson(result);
        }
        quorvel_fingerprint_free(fingerprint);
        quorvel_error_free(error);
        return java_string(env, text);
    } catch (const std::bad_alloc&) {
        quorvel_fingerprint_free(fingerprint);
        quorvel_error_free(error);
        throw_java(env, "java/lang/OutOfMemoryError", "out of memory for the record");
        return nullptr;
    } catch (...) {
        quorvel_fingerprint_free(fingerprint);
        quorvel_error_free(error);
        return env->NewStringUTF(kUnknownFailure);
    }
}

JNIEXPORT void JNICALL Java_com_tarnwick_music_fingerprint_CodegenStream_nativeFree(JNIEnv* /*env*/,
                                                                                    jclass /*type*/,
                                                                                    jlong handle) {
    JavaStream* java_stream = from_handle(handle);
    if (java_stream == nullptr) return;
    quorvel_stream_free(java_stream->stream);
    delete java_stream;
}

}  // extern "C"
