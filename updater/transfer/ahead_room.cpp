#include "updater/transfer/ahead_room.h"

#include <algorithm>

namespace updater {

void AheadRoom::setListed(std::uint64_t listed) {
  std::lock_guard lock(m_mutex);
  m_listed = listed;
}

std::uint64_t AheadRoom::asked() const {
  std::lock_guard lock(m_mutex);
  return m_taken + m_wanted;
}

void AheadRoom::Claim::start(AheadRoom& room, std::uint64_t bytes) {
  m_room = &room;
  std::lock_guard lock(room.m_mutex);
  m_taken = bytes;
  room.m_taken += bytes;
}

void AheadRoom::Claim::told(bool told, std::uint64_t size) {
  if (m_room == nullptr) return;
  std::lock_guard lock(m_room->m_mutex);
  if (m_left) return;
  m_byArrival = !told;
  // A fresh answer: what was counted before (a local size, an earlier try) is given back, and
  // what it tells is taken once it fits (holding()).
  m_room->m_taken -= m_taken;
  m_room->m_wanted -= m_wanted;
  m_taken = 0;
  m_arrived = 0;
  m_wanted = told ? size : 0;
  m_room->m_wanted += m_wanted;
}

void AheadRoom::Claim::continuing(std::uint64_t held) {
  if (m_room == nullptr) return;
  std::lock_guard lock(m_room->m_mutex);
  if (m_left) return;
  m_arrived = held;
  if (!m_byArrival) return;  // the size told is the whole file's
  m_room->m_taken += held - std::min(held, m_taken);
  m_taken = std::max(m_taken, held);
}

void AheadRoom::Claim::arrived(std::uint64_t bytes) {
  if (m_room == nullptr) return;
  std::lock_guard lock(m_room->m_mutex);
  if (m_left) return;
  m_arrived += bytes;
  if (m_arrived <= m_taken) return;
  // Past what its head told (a head may lie): counted as it comes, and held once past the bound.
  m_room->m_taken += m_arrived - m_taken;
  m_taken = m_arrived;
  m_byArrival = true;
}

bool AheadRoom::Claim::holding() {
  if (m_room == nullptr) return false;
  AheadRoom& room = *m_room;
  std::lock_guard lock(room.m_mutex);
  if (m_left) return false;
  const std::uint64_t used = room.m_listed + room.m_taken;
  if (m_byArrival) return used > room.m_bound;  // it went past the bound itself
  // Its room taken: it keeps to it. Told it has nothing, yet bringing bytes: past the bound, held.
  if (m_wanted == 0) return m_taken == 0 && used > room.m_bound;
  if (m_wanted > room.m_bound || used > room.m_bound - m_wanted) return true;
  m_taken += m_wanted;
  room.m_taken += m_wanted;
  room.m_wanted -= m_wanted;
  m_wanted = 0;
  return false;
}

void AheadRoom::Claim::leave() noexcept {
  if (m_room == nullptr) return;
  std::lock_guard lock(m_room->m_mutex);
  m_room->m_taken -= m_taken;
  m_room->m_wanted -= m_wanted;
  m_taken = 0;
  m_wanted = 0;
  m_left = true;
}

std::uint64_t AheadRoom::Claim::taken() const {
  if (m_room == nullptr) return 0;
  std::lock_guard lock(m_room->m_mutex);
  return m_taken;
}

}  // namespace updater
