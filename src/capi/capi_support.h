// What every function of the C interface shares: the error object, and the wrapper that
// turns every C++ exception into a status and an error object. Internal to the library.
#ifndef QUORVEL_CAPI_CAPI_SUPPORT_H
#define QUORVEL_CAPI_CAPI_SUPPORT_H

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "capi/quorvel.h"

struct quorvel_error {
    quorvel_status status;
    std::string message;
};

namespace capi {

// Handed out when not even an error object can be allocated; never freed.
extern quorvel_error out_of_memory_error;

// A failure on its way to the caller.
class Failure {
  public:
    Failure(quorvel_status status, std::string message)
        : status_(status), message_(std::move(message)) {}
    quorvel_status status() const { return status_; }
    const std::string& message() const { return message_; }

  private:
    quorvel_status status_;
    std::string message_;
};

// Stores a new error object with text, less a final line feed (the pipeline's messages
// end in one), in *error (when error is not null) and returns status. Nothing here may
// throw, since it runs inside exception handlers: an allocation failure while doing so
// stores the static out-of-memory object instead.
inline quorvel_status report(quorvel_error** error, quorvel_status status, const char* text) {
    if (error != nullptr) {
        try {
            std::string message(text);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            *error = new quorvel_error{status, std::move(message)};
        } catch (...) {
            *error = &out_of_memory_error;
        }
    }
    return status;
}

// Runs body, which returns a status, and turns every exception into a status and an
// error object: Failure as given, a pipeline runtime error as refused input, running
// out of memory, and anything else as an internal failure.
template <typename Body>
quorvel_status guarded(quorvel_error** error, Body body) {
    if (error != nullptr) *error = nullptr;
    try {
        return body();
    } catch (const Failure& failure) {
        return report(error, failure.status(), failure.message().c_str());
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = &out_of_memory_error;
        return QUORVEL_ERROR_OUT_OF_MEMORY;
    } catch (const std::runtime_error& failure) {
        return report(error, QUORVEL_ERROR_INPUT_REFUSED, failure.what());
    } catch (const std::exception& failure) {
        return report(error, QUORVEL_ERROR_INTERNAL, failure.what());
    } catch (...) {
        return report(error, QUORVEL_ERROR_INTERNAL, "Unknown failure occurred");
    }
}

inline void require(bool condition, const char* message) {
    if (!condition) throw Failure(QUORVEL_ERROR_INVALID_ARGUMENT, message);
}

}  // namespace capi

#endif
