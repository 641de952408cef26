// The pass's one budget of open files (settings::Limits::openFiles), shared out among what holds
// files open across its steps: the connections, the digest workers and the downloads ahead,
// with room kept for the step under way. Each keeps to its share and waits for room.
#pragma once

#include <algorithm>
#include <cstddef>

namespace updater {

struct OpenFiles {
  // Files a step opens of its own: its temporary, a patch's source and output, a digest read.
  static constexpr std::size_t STEP = 4;
  // Connections at most, however large the budget (what the session keeps idle besides).
  static constexpr std::size_t MOST_CONNECTIONS = 16;
  // What one connection may hold open while it is made: its socket, and a name lookup's or the
  // trusted certificates' file for a moment.
  static constexpr std::size_t PER_CONNECTION = 2;

  std::size_t connections = 1;  // connections of the session at once, idle ones included
  unsigned digestWorkers = 1;   // digest workers, each reading one file at a time
  std::size_t ahead = 0;        // downloads ahead at once, received or not: a temporary each

  // The shares of `budget` files, with `workers` digest workers wanted.
  static constexpr OpenFiles share(std::size_t budget, unsigned workers) noexcept {
    OpenFiles shares;
    const std::size_t eighth = budget > STEP ? (budget - STEP) / 8 : 0;
    shares.connections = std::clamp<std::size_t>(eighth, 1, MOST_CONNECTIONS);
    shares.digestWorkers =
        static_cast<unsigned>(std::clamp<std::size_t>(eighth, 1, std::max(1U, workers)));
    const std::size_t taken = STEP + PER_CONNECTION * shares.connections + shares.digestWorkers;
    shares.ahead = budget > taken ? budget - taken : 0;
    return shares;
  }
};

}  // namespace updater
