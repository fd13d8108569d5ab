/*
 * Holds answers fetched in bulk so that a later matching call needs no trip of its own. start()
 * empties the store and ties it to the calling thread, keep() files answers under their request's
 * fields, and take() hands them out. One mutex guards it all, since take() also sees other
 * threads' calls, whose writes must empty the store.
 */
#include "platform/server/kept_answers.h"

namespace platform {

using audio_server::wire::Call;

namespace {

bool isRead(Call call) { return call == Call::get || call == Call::getSize || call == Call::getString; }

// A call not listed here counts as a write and empties the store.
bool changesNothing(Call call) {
  return isRead(call) || call == Call::has || call == Call::settable || call == Call::getTapDescription;
}

}  // namespace

// The qualifier is left out of the key, so take() must turn away requests that carry one.
KeptAnswers::Key KeptAnswers::keyOf(const audio_server::wire::Request& request) {
  return {static_cast<std::uint16_t>(request.call),
          request.object,
          request.address.mSelector,
          request.address.mScope,
          request.address.mElement,
          request.room};
}

void KeptAnswers::start() {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.clear();
  reader_ = std::this_thread::get_id();
}

void KeptAnswers::keep(const audio_server::wire::Request& read, audio_server::wire::Response answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.emplace(keyOf(read), std::move(answer));
}

std::optional<audio_server::wire::Response> KeptAnswers::take(const audio_server::wire::Request& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (answers_.empty()) return std::nullopt;
  if (!changesNothing(request.call)) {
    answers_.clear();
    return std::nullopt;
  }
  if (!isRead(request.call) || std::this_thread::get_id() != reader_ || !request.qualifier.empty())
    return std::nullopt;
  // Equal keys keep their insertion order: a read asked twice gets its answers in turn.
  const Key key = keyOf(request);
  // lower_bound gives the oldest of equal keys, while find could give any of them.
  const auto found = answers_.lower_bound(key);
  if (found == answers_.end() || found->first != key) return std::nullopt;
  auto answer = std::move(found->second);
  answers_.erase(found);
  answer.seq = request.seq;
  return answer;
}

void KeptAnswers::drop() {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.clear();
}

}  // namespace platform
