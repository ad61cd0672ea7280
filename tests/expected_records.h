// The JSON records the file job and the batch tool are expected to write, for tests that
// compare whole records.
#ifndef QUORVEL_TESTS_EXPECTED_RECORDS_H
#define QUORVEL_TESTS_EXPECTED_RECORDS_H

#include <string>

#include "job/record_json.h"

// The error record of a file that gave no audio: the message, the tag, and the file name
// escaped for JSON.
inline std::string CouldNotDecode(const std::string& name, int tag) {
    return "{\"error\":\"could not decode\", \"tag\":" + std::to_string(tag) +
           ", \"metadata\":{\"filename\":\"" + escape(name) + "\"}}";
}

#endif
