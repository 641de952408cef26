/*
 * Turns base64 text into the raw bytes of Ed25519 public keys, refusing malformed, non-canonical
 * and small-order encodings. keyListBytes splits a list and passes each item to publicKeyBytes,
 * which decodes it with decodeBase64 and then asks publicKeyProblem about the bytes. The two
 * helpers report through their return values, while the two callers throw SigningError, so a list
 * with one bad item yields no keys at all.
 */
#include "signing/key_rule.h"

#include <algorithm>
#include <array>

#include "text/text.h"

namespace signing {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The canonical encodings of the eight points whose order divides 8 (the whole torsion
// subgroup): y little-endian, the sign of x in the top bit.
constexpr std::array<std::string_view, 8> SMALL_ORDER = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
};
// y = 1 and y = p - 1 with the sign bit clear: the two points with x = 0.
constexpr std::string_view Y_ONE = SMALL_ORDER[0];
// Both constants are taken by index, so the first two entries of SMALL_ORDER must keep their
// places.
constexpr std::string_view Y_MINUS_ONE = SMALL_ORDER[1];

std::string hexOf(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // A plain char may be signed, and a negative value would index before DIGITS.
    const auto byte = static_cast<unsigned char>(c);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0x0f];
  }
  return hex;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two signs count as padding; a third, or one further in, stays in the data and fails
  // the alphabet check.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view data = text.substr(0, text.size() - padding);
  if (data.find_first_not_of(ALPHABET) != std::string_view::npos) return std::nullopt;
  std::string bytes;
  bytes.reserve(data.size() / 4 * 3 + 2);
  unsigned bits = 0;  // collected, oldest on top
  int count = 0;      // how many of them
  // For "TWE=", T (19) and W (22) give 19 * 64 + 22 = 1238: the upper 8 of its 12 bits are 77, and
  // 6 stays. E (4) then makes 6 * 64 + 4 = 388, which gives 97 and leaves 0. "TWF=" would leave 1
  // and is refused.
  for (const char c : data) {
    bits = (bits << 6) | static_cast<unsigned>(ALPHABET.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
      bits &= (1u << count) - 1;
    }
  }
  // Left over: 2 bits after "xx==", 4 after "xxx="; they must be zero.
  if (bits != 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> publicKeyProblem(std::string_view raw) {
  if (raw.size() != PUBLIC_KEY_SIZE) {
    return "an Ed25519 public key has " + std::to_string(PUBLIC_KEY_SIZE) + " bytes, not " +
           std::to_string(raw.size());
  }
  std::string y(raw);
  const bool sign = (static_cast<unsigned char>(y.back()) & 0x80) != 0;
  // Without the sign bit the bytes are y alone, as the range check and the x = 0 check need it.
  y.back() = static_cast<char>(y.back() & 0x7f);
  // y >= p = 2^255 - 19: the top byte 0x7f, the 30 bytes below it 0xff, the lowest from 0xed.
  const bool yTooLarge =
      static_cast<unsigned char>(y.back()) == 0x7f &&
      std::all_of(y.begin() + 1, y.end() - 1,
                  [](char c) { return static_cast<unsigned char>(c) == 0xff; }) &&
      static_cast<unsigned char>(y.front()) >= 0xed;
  // The lowest value refused here is p itself, with 0xed as its first byte; with 0xec it is p - 1,
  // which passes on to the checks below.
  if (yTooLarge) return std::string("it is no canonical point encoding: y is not below 2^255 - 19");
  const std::string yHex = hexOf(y);
  // The table holds these two points only with the sign bit clear, so the search below would miss
  // them.
  if (sign && (yHex == Y_ONE || yHex == Y_MINUS_ONE)) {
    return std::string("it is no canonical point encoding: x is 0 and its sign bit is set");
  }
  if (std::find(SMALL_ORDER.begin(), SMALL_ORDER.end(), hexOf(raw)) != SMALL_ORDER.end()) {
    return std::string("it is a point of small order, with which anyone can forge signatures");
  }
  return std::nullopt;
}

std::string publicKeyBytes(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const std::optional<std::string> raw = decodeBase64(text);
  // An empty text decodes to zero bytes without an error, so it is the size check that refuses it.
  if (!raw || raw->size() != PUBLIC_KEY_SIZE) {
    throw SigningError(quoted + " is not base64 of the " + std::to_string(PUBLIC_KEY_SIZE) +
                       " bytes of an Ed25519 public key");
  }
  if (const std::optional<std::string> problem = publicKeyProblem(*raw)) {
    throw SigningError(quoted + " is refused as an Ed25519 public key: " + *problem);
  }
  return *raw;
}

std::vector<std::string> keyListBytes(std::string_view text) {
  std::vector<std::string> keys;
  if (text::stripWhiteSpace(text).empty()) return keys;
  // A trailing comma leaves an empty last item: "K," with a valid key K fails as release key 2.
  for (std::size_t number = 1;; ++number) {
    const std::size_t comma = text.find(',');
    try {
      keys.push_back(publicKeyBytes(text::stripWhiteSpace(text.substr(0, comma))));
    } catch (const SigningError& error) {
      throw SigningError("release key " + std::to_string(number) + ": " + error.what());
    }
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace signing
