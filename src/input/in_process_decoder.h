// Access to the in-process decoder source: linked into the program, or loaded on first
// use from the module libquorvel-libav.so, so that a program that never decodes in
// process never loads the decoder libraries.
#ifndef QUORVEL_INPUT_IN_PROCESS_DECODER_H
#define QUORVEL_INPUT_IN_PROCESS_DECODER_H

class AudioStreamInput;

// True when the in-process source can be had (also declared for the callers of the file
// job in job/codegen_file.h).
bool in_process_decoder_available();

// A new in-process source, or null when there is none (or no memory for it).
AudioStreamInput* new_in_process_source();

// True when the in-process source made by new_in_process_source refused the file it
// was asked to decode, which must then be decoded by the program.
bool in_process_source_refused(const AudioStreamInput* source);

#endif
