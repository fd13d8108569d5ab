/*
 * Runs the request and answer cycle of players that share a memory block with their client. A
 * request marks the player as asking and notes the time; a later take moves the answer through one
 * scratch buffer to the router and clears the mark. The engine must then ask again, once the
 * period has played, before that player is taken from again.
 */
#include "server/engines/sim/shared_players.h"

#include <algorithm>

#include "server/engines/sim/owed_periods.h"

namespace audio_server {

bool SharedPlayers::add(AudioRouter& router, StreamID id, const StreamFormat& format) {
  auto block = wire::SharedPeriods::create(format.channels, format.periodFrames);
  if (!block) return false;
  // One buffer serves all players in turn, so it grows to the largest period and does not shrink:
  // 2 channels of 480 frames need 960 floats.
  period_.resize(std::max<std::size_t>(period_.size(), std::size_t{format.channels} * format.periodFrames));
  players_.emplace(id, std::make_unique<Player>(std::move(block)));
  ask(id, router.nextSampleTime(id), format.periodFrames);
  return true;
}

const wire::SharedPeriods* SharedPlayers::block(StreamID id) const {
  const auto found = players_.find(id);
  return found == players_.end() ? nullptr : found->second->block.get();
}

std::optional<SharedPlayers::Clock::time_point> SharedPlayers::take(AudioRouter& router, AudioObjectID clock,
                                                                    Clock::time_point now) {
  if (players_.empty()) return std::nullopt;
  const auto devices = router.devicesOnClock(clock);
  std::optional<Clock::time_point> waitUntil;
  for (auto& [id, player] : players_) {
    const AudioObjectID device = router.deviceOf(id);
    // A player already taken from for this period is skipped, so calling again while another
    // player waits does not supply it twice.
    if (!player->asking || std::find(devices.begin(), devices.end(), device) == devices.end()) continue;
    const auto due = player->askedAt + OwedPeriods::kAnswerTime;
    if (!player->reader.answered() && now < due) {
      // The earliest due time wins: requests sent at 10 ms and 11 ms fall due at 13 ms and 14 ms,
      // so the answer is 13 ms.
      if (!waitUntil || due < *waitUntil) waitUntil = due;
      continue;
    }
    player->asking = false;
    const std::size_t samples = std::size_t{player->askedFrames} * player->block->channels();
    player->reader.take(period_.data(), player->askedFrames);
    router.supply(id, player->askedTime, period_.data(), samples, true);
    machine_.losses(device).lateFrames += player->reader.takeMissed();
  }
  return waitUntil;
}

void SharedPlayers::ask(StreamID id, std::uint64_t sampleTime, std::uint32_t frames) {
  const auto found = players_.find(id);
  if (found == players_.end()) return;
  Player& player = *found->second;
  player.asking = true;
  player.askedTime = sampleTime;
  // A request is cut to what one slot of the block can hold.
  player.askedFrames = std::min(frames, player.block->slotFrames());
  player.askedAt = Clock::now();
  player.reader.ask(player.askedFrames);
}

void SharedPlayers::forgetEnded(const AudioRouter& router) {
  std::erase_if(players_, [&](const auto& p) { return !router.ownerOf(p.first); });
}

}  // namespace audio_server
