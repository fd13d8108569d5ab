/*
 * Keeps a list of streams as a JSON array in one file and reads it back. Reading gives an empty
 * list for a file it cannot open or parse and skips malformed entries. Writing remembers the last
 * list stored, so an unchanged list costs no file access, and a new one replaces the file by a
 * rename.
 */
#include "server/engines/pipewire/muted_streams_record.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace audio_server::pw {

std::vector<MutedStream> MutedStreamsRecord::read() const {
  std::vector<MutedStream> streams;
  if (path_.empty()) return streams;
  std::ifstream in(path_);
  if (!in) return streams;
  std::stringstream text;
  text << in.rdbuf();
  // The final false turns exceptions off: broken text gives a discarded value, which is no array.
  const auto list = nlohmann::json::parse(text.str(), nullptr, false);
  if (!list.is_array()) return streams;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const auto serial = entry.find("stream_serial");
    const auto stream = entry.find("stream");
    const auto sink = entry.find("sink");
    if (serial == entry.end() || !serial->is_number_unsigned() || stream == entry.end() ||
        !stream->is_string() || sink == entry.end() || !sink->is_string()) {
      continue;
    }
    streams.push_back({serial->get<std::uint64_t>(), stream->get<std::string>(), sink->get<std::string>()});
  }
  return streams;
}

bool MutedStreamsRecord::write(const std::vector<MutedStream>& streams) {
  if (path_.empty()) return false;
  // present_ starts true with written_ empty, so a first write of an empty list does not match
  // here and goes on to remove an earlier file. The second one returns at once.
  if (streams == written_ && present_ == !streams.empty()) return true;
  if (streams.empty()) {
    ::unlink(path_.c_str());
    written_.clear();
    present_ = false;
    return true;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& stream : streams) {
    list.push_back(
        {{"stream_serial", stream.streamSerial}, {"stream", stream.streamName}, {"sink", stream.sinkName}});
  }
  // Whole or not at all: a server killed while writing leaves the earlier record.
  const std::string partial = path_ + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << list.dump();
    // A failure leaves written_ and present_ as they were, so the same new list is tried again on
    // the next call.
    if (!out.flush()) return false;
  }
  if (std::rename(partial.c_str(), path_.c_str()) != 0) return false;
  written_ = streams;
  present_ = true;
  return true;
}

}  // namespace audio_server::pw
