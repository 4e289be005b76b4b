// The published multilingual Whisper vocabulary (multilingual.tiktoken, 50,257 lines), carried in
// the program: the assembler copies the file next to this source into read-only data, so a model
// directory needs no vocabulary of its own. The build passes the file's path
// (ZO_WHISPER_VOCABULARY_PATH) and rebuilds this object when the file changes.
#include "model/whisper/whisper_tokenizer.h"

#ifndef ZO_WHISPER_VOCABULARY_PATH
#error "ZO_WHISPER_VOCABULARY_PATH must name the multilingual.tiktoken file"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".hidden zo_whisper_vocabulary_begin\n"
    ".hidden zo_whisper_vocabulary_end\n"
    "zo_whisper_vocabulary_begin:\n"
    ".incbin \"" ZO_WHISPER_VOCABULARY_PATH
    "\"\n"
    "zo_whisper_vocabulary_end:\n"
    ".previous\n");

extern "C" const char zo_whisper_vocabulary_begin[];
extern "C" const char zo_whisper_vocabulary_end[];

namespace zo::model::whisper {

std::string_view builtin_whisper_vocabulary() {
  return {zo_whisper_vocabulary_begin,
          static_cast<std::size_t>(zo_whisper_vocabulary_end - zo_whisper_vocabulary_begin)};
}

}  // namespace zo::model::whisper
