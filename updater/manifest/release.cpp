/*
 * Decides whether a manifest may be taken as a release, and throws a ReleaseError for the first
 * rule it breaks. The checks run from the signature over the release line, the file lines and the
 * expiry to the comparison with the stored manifest, so a later check can rely on the earlier
 * ones. The rule on how far ahead a release may expire is worked out once, as a value, and serves
 * both the refusal and a warning that does not throw.
 */
#include "updater/manifest/release.h"

#include "names/names.h"
#include "text/text.h"
#include "updater/manifest/manifest.h"

namespace updater {

namespace {

namespace chrono = std::chrono;

const std::string MANIFEST{names::MANIFEST_FILE};

// Never returns, so the cases below that end in it need no break and code after it can rely on the
// condition it tested.
[[noreturn]] void refuse(ReleaseProblem problem, const std::string& reason) {
  throw ReleaseError(problem, MANIFEST, reason);
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The signature is one of a release key over the manifest's exact bytes.
void checkSignature(std::string_view manifest, const std::optional<std::string>& signature,
                    const std::vector<signing::PublicKey>& keys) {
  // Only a SignatureError becomes a refusal here; an exception of another type passes through to
  // the caller.
  try {
    signing::verifySignature(MANIFEST, manifest, signature, keys);
  } catch (const signing::SignatureError& error) {
    switch (error.problem()) {
      case signing::SignatureProblem::Missing:
        refuse(ReleaseProblem::MissingSignature,
               "there is no signature " + MANIFEST + std::string(names::SIGNATURE_SUFFIX));
      case signing::SignatureProblem::Malformed:
        refuse(ReleaseProblem::MalformedSignature, error.what());
      case signing::SignatureProblem::Wrong:
        break;
    }
    refuse(ReleaseProblem::WrongSignature, "its signature is not one of a release key");
  }
}

// Every file line carries a well-formed size and SHA-256.
void checkFileLines(std::string_view manifest) {
  for (std::string_view rest = manifest; !rest.empty();) {
    const ManifestLine fields = parseLine(text::takeLine(rest));
    // A line without a comma lists no file and needs no fields.
    if (!fields.md5) continue;
    // Tested before the missing fields: parseLine() leaves size and SHA-256 empty when it reports
    // a problem, so a malformed field would otherwise be reported as an absent one.
    if (fields.problem) refuse(ReleaseProblem::MalformedFileFields, describeProblem(fields));
    if (!fields.size || !fields.sha256) {
      refuse(ReleaseProblem::MissingFileFields,
             "the line of " + inQuotes(fields.name) + " has no " +
                 (!fields.size && !fields.sha256 ? "size= and sha256="
                  : !fields.size                 ? "size="
                                                 : "sha256="));
    }
  }
}

// The release is not older than the stored manifest's, and a changed release has a higher serial.
void checkSerial(const ReleaseInfo& release, std::string_view manifest,
                 const std::optional<std::string>& stored) {
  // With nothing stored there is no serial to compare with, and any serial passes.
  if (!stored) return;
  std::optional<ReleaseInfo> before;
  try {
    before = findRelease(*stored);
  } catch (const ReleaseError&) {
    // Stored before signed mode: it sets no floor.
  }
  if (before && release.serial < before->serial) {
    refuse(ReleaseProblem::Rollback, "its serial " + std::to_string(release.serial) +
                                         " is lower than the serial " +
                                         std::to_string(before->serial) + " of the stored " +
                                         MANIFEST + ": it is an older release");
  }
  // The same serial is fine for the very same bytes, so the stored release can be checked again.
  // With serial 7 stored, 6 is a rollback, 7 passes only with identical content, and 8 passes.
  if (before && release.serial == before->serial && manifest != *stored) {
    refuse(ReleaseProblem::SerialReused,
           "its serial " + std::to_string(release.serial) + " is that of the stored " + MANIFEST +
               ", but its content differs: a changed release needs a higher serial");
  }
}

// A refusal held as a value, so that checkManifest() can throw it and lifeWarning() can put it
// into a sentence.
struct Problem {
  ReleaseProblem problem;
  std::string reason;
};

// Why a release served by mirrors may not be taken at `now`: it must expire, within `mostLife`.
std::optional<Problem> lifeProblem(const ReleaseInfo& release, chrono::sys_seconds now,
                                   chrono::hours mostLife) {
  const std::string days = std::to_string(chrono::floor<chrono::days>(mostLife).count());
  if (!release.expires) {
    return Problem{ReleaseProblem::NoExpiry,
                   "it has no expiry, which a release served from mirrors needs (expires= at "
                   "most " +
                       days +
                       " days ahead): a mirror that stopped updating could serve it for ever"};
  }
  // Compared as a span from now: an expiry in year 9999 stays within the seconds' range.
  if (*release.expires - now > mostLife) {
    return Problem{ReleaseProblem::ExpiresTooLate,
                   "it expires at " + formatUtc(*release.expires) + ", more than " + days +
                       " days ahead, later than a release served from mirrors may"};
  }
  return std::nullopt;
}

}  // namespace

ReleaseInfo checkManifest(std::string_view manifest, const std::optional<std::string>& signature,
                          const std::optional<std::string>& stored,
                          const std::vector<signing::PublicKey>& keys,
                          chrono::system_clock::time_point now,
                          std::optional<chrono::hours> mostLife) {
  // Comes first, so that no field of the manifest is read before its bytes are known to be signed
  // by one of `keys`.
  checkSignature(manifest, signature, keys);
  // A ReleaseError thrown while the release line is read goes straight to the caller; an empty
  // result means there is no such line.
  const std::optional<ReleaseInfo> release = findRelease(manifest);
  if (!release) refuse(ReleaseProblem::NoSerial, "it has no \"#brannix serial=N\" release line");
  checkFileLines(manifest);
  // In seconds: a time after 2262 overflows the clock's nanoseconds.
  const chrono::sys_seconds at = chrono::floor<chrono::seconds>(now);
  // The second of the expiry itself counts as expired: for 12:00:00, a clock at 11:59:59.9 is
  // floored to 11:59:59 and passes, and one at 12:00:00.1 is refused.
  if (release->expires && at >= *release->expires) {
    refuse(ReleaseProblem::Expired, "it expired at " + formatUtc(*release->expires));
  }
  // Without `mostLife` there is no limit, and a release with no expiry is accepted.
  if (const std::optional<Problem> life =
          mostLife ? lifeProblem(*release, at, *mostLife) : std::nullopt) {
    refuse(life->problem, life->reason);
  }
  // Comes last, so a rollback or a reused serial is reported only for a manifest that passed every
  // other check.
  checkSerial(*release, manifest, stored);
  return *release;
}

// Uses the same rule as checkManifest() with a `mostLife`, but returns the reason as text. It says
// nothing of a release that has already expired.
std::optional<std::string> lifeWarning(const ReleaseInfo& release, chrono::sys_seconds now,
                                       chrono::hours mostLife) {
  const std::optional<Problem> life = lifeProblem(release, now, mostLife);
  if (!life) return std::nullopt;
  return "launchers that have mirrors will refuse this release: " + life->reason;
}

// Ranks the reasons for a refusal by kind, from 6 for a signature that does not hold down to 1 for
// an older release; reasons of one kind share a weight. The switch has no default, so a compiler
// can warn when a new reason is given no weight; such a value would get 0, below all the others.
int refusalWeight(ReleaseProblem problem) noexcept {
  switch (problem) {
    case ReleaseProblem::WrongSignature:
    case ReleaseProblem::MalformedSignature:
      return 6;
    case ReleaseProblem::NoSerial:
    case ReleaseProblem::MalformedReleaseLine:
    case ReleaseProblem::MissingFileFields:
    case ReleaseProblem::MalformedFileFields:
      return 5;
    case ReleaseProblem::SerialReused:
      return 4;
    case ReleaseProblem::Expired:
    case ReleaseProblem::NoExpiry:
    case ReleaseProblem::ExpiresTooLate:
      return 3;
    case ReleaseProblem::MissingSignature:
      return 2;
    case ReleaseProblem::Rollback:
      return 1;
  }
  return 0;
}

}  // namespace updater
