#pragma once
// UTF-8 well-formedness and lossy decoding, as the shared line writer checks it.

#include "jsonl/utf8.h"

namespace tavrin {
using jsonl::decodeUtf8Lossy;
using jsonl::isValidUtf8;
using jsonl::nextUtf8Unit;
using jsonl::Utf8Unit;
}  // namespace tavrin
