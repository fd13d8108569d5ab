/*
 * Turns a list of property reads into a list of answers and stops early once they have used up a
 * byte budget. The helpers make the Machine calls and add() counts what they return. The number of
 * reads answered goes back too, so the caller knows where to go on.
 */
#include "server/server/read_many.h"

#include <algorithm>

namespace audio_server {

namespace {

// (4194304 - 16) / 2 = 2097144 bytes. It is tested before a read, so the total can pass it by one
// read's answers.
constexpr std::size_t kAnswerBudget = wire::kMaxResponseData / 2;

wire::Response get(Machine& machine, const wire::PropertyRead& read, std::uint32_t room) {
  wire::Response answer;
  answer.status = machine.get(read.object, read.address, {}, std::min(room, wire::kMaxRoom), answer.data);
  return answer;
}

wire::Response getSize(Machine& machine, const wire::PropertyRead& read) {
  wire::Response answer;
  std::uint32_t size = 0;
  answer.status = machine.getSize(read.object, read.address, size);
  answer.data = wire::encodeU32(size);
  return answer;
}

wire::Response getString(Machine& machine, const wire::PropertyRead& read) {
  wire::Response answer;
  std::optional<std::string> text;
  answer.status = machine.getString(read.object, read.address, text);
  if (text) {
    answer.flags = wire::kHasValue;
    answer.data = std::move(*text);
  }
  return answer;
}

}  // namespace

wire::ReadAnswers answerReads(Machine& machine, const std::vector<wire::PropertyRead>& reads) {
  wire::ReadAnswers out;
  std::size_t bytes = 0;
  const auto add = [&](wire::Response answer) {
    // The 12 added bytes make answers without data use up the budget too.
    bytes += answer.data.size() + 12;
    out.answers.push_back(std::move(answer));
  };
  for (const auto& read : reads) {
    if (bytes >= kAnswerBudget) break;
    switch (read.kind) {
      case wire::ReadKind::get:
        add(get(machine, read, read.room));
        break;
      case wire::ReadKind::getSize:
        add(getSize(machine, read));
        break;
      case wire::ReadKind::getString:
        add(getString(machine, read));
        break;
      case wire::ReadKind::sizedGet: {
        auto size = getSize(machine, read);
        // Worked out before size is moved into the answers.
        const std::uint32_t room = wire::roomAfterSize(size, read.room);
        add(std::move(size));
        if (room > 0) add(get(machine, read, room));
        break;
      }
    }
    // Counts reads, not answers: a sizedGet may have added two.
    ++out.readsAnswered;
  }
  return out;
}

}  // namespace audio_server
