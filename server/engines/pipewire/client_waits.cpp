/*
 * Tracks what each client call still waits for and collects the answers once nothing is left. A
 * write recorded by wrote stays in current_ until take turns it into a ticketed wait, so wrote has
 * to come before the take of the same call. Later events mark writes or passes as ended, and
 * settleEnded then moves finished waits into settled_, where they stay until takeSettled empties
 * it.
 */
#include "server/engines/pipewire/client_waits.h"

namespace audio_server::pw {

void ClientWaits::wrote(int seq, std::function<bool()> shown, Clock::time_point now) {
  current_ = Write{seq, std::move(shown), now + kDoneBound, false, std::nullopt};
  // A sync that failed has no done to wait for, so the write counts as ended before take sees it.
  if (seq < 0) current_->status = kAudioHardwareNotRunningError;
}

std::optional<Ticket> ClientWaits::take(bool passes) {
  std::optional<Write> write = std::move(current_);
  // Moving from an optional leaves it engaged, so without the reset the next call would take this
  // write too.
  current_.reset();
  if (!write && !passes) return std::nullopt;
  const Ticket ticket = next_++;
  waits_[ticket] = Wait{std::move(write), passes};
  settleEnded();
  return ticket;
}

void ClientWaits::check(const std::function<bool(int seq)>& synced, Clock::time_point now) {
  for (auto& [ticket, wait] : waits_) {
    if (!wait.write || wait.write->status) continue;
    Write& write = *wait.write;
    if (!write.doneSeen) {
      if (synced(write.seq)) {
        write.doneSeen = true;
        // The one bound now serves the second stage: a write made at 0 ms whose done is seen at
        // 200 ms has its limit moved from 1000 to 700 ms.
        write.bound = now + kShownBound;
      } else if (now >= write.bound) {
        write.status = kAudioHardwareNotRunningError;
        continue;
      }
    }
    // Whatever PipeWire made of it is in the model by then; a read-back reports it.
    if (write.doneSeen && (write.shown() || now >= write.bound)) write.status = 0;
  }
  settleEnded();
}

void ClientWaits::passesEnded() {
  for (auto& [ticket, wait] : waits_) wait.passes = false;
  settleEnded();
}

void ClientWaits::lose() {
  for (auto& [ticket, wait] : waits_) {
    wait.passes = false;
    if (wait.write && !wait.write->status) {
      wait.write->status = wait.write->doneSeen ? 0 : kAudioHardwareNotRunningError;
    }
  }
  settleEnded();
}

void ClientWaits::settleEnded() {
  for (auto it = waits_.begin(); it != waits_.end();) {
    const Wait& wait = it->second;
    if (wait.passes || (wait.write && !wait.write->status)) {
      ++it;
      continue;
    }
    // A wait that held only for passes settles without a status.
    settled_.push_back({it->first, wait.write ? wait.write->status : std::nullopt});
    it = waits_.erase(it);
  }
}

std::vector<Settled> ClientWaits::takeSettled() {
  std::vector<Settled> settled;
  settled.swap(settled_);
  return settled;
}

std::optional<ClientWaits::Clock::time_point> ClientWaits::nextBound() const {
  std::optional<Clock::time_point> nearest;
  for (const auto& [ticket, wait] : waits_) {
    if (!wait.write || wait.write->status) continue;
    if (!nearest || wait.write->bound < *nearest) nearest = wait.write->bound;
  }
  return nearest;
}

}  // namespace audio_server::pw
