// What every build knows of appliances: the tar header, and the manifest's
// lines.
#include <cctype>
#include <fstream>

#include "appliance/appliance.h"

namespace tessaly::appliance {
namespace {

// The length in hex of each digest a manifest may list.
std::size_t HexLengthOf(const std::string& algorithm) {
  if (algorithm == "SHA1") return 40;
  if (algorithm == "SHA256") return 64;
  if (algorithm == "SHA512") return 128;
  return 0;
}

std::string Trimmed(const std::string& text) {
  const std::size_t from = text.find_first_not_of(" \t\r");
  if (from == std::string::npos) return {};
  return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

}  // namespace

bool IsAppliance(const std::string& path) {
  // Only a regular file is opened: a FIFO would wait for a writer.
  if (platform::KindOf(path) != platform::FileKind::kRegular) return false;
  // A tar header: its first 512-byte block, "ustar" at byte 257, and the
  // checksum at byte 148 (octal) the sum of the block's bytes with that
  // field read as spaces; some writers summed signed bytes.
  std::ifstream in(path, std::ios::binary);
  char header[512] = {};
  in.read(header, sizeof header);
  if (in.gcount() != static_cast<std::streamsize>(sizeof header) ||
      std::string(header + 257, 5) != "ustar") {
    return false;
  }
  long unsigned_sum = 0;
  long signed_sum = 0;
  for (int i = 0; i < 512; ++i) {
    const bool field = i >= 148 && i < 156;
    unsigned_sum += field ? ' ' : static_cast<unsigned char>(header[i]);
    signed_sum += field ? ' ' : static_cast<signed char>(header[i]);
  }
  long stored = 0;
  int i = 148;
  while (i < 156 && header[i] == ' ') ++i;
  const int digits_from = i;
  for (; i < 156 && header[i] >= '0' && header[i] <= '7'; ++i)
    stored = stored * 8 + (header[i] - '0');
  if (i == digits_from || (i < 156 && header[i] != '\0' && header[i] != ' ')) return false;
  return stored == unsigned_sum || stored == signed_sum;
}

Manifest ParseManifest(const std::string& text) {
  Manifest manifest;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    // ALGORITHM(NAME)= HEX; the name may hold parentheses: it ends at the
    // last ')' before the last '='.
    const std::size_t open = line.find('(');
    const std::size_t equals = line.rfind('=');
    const std::size_t close =
        equals == std::string::npos ? std::string::npos : line.rfind(')', equals);
    if (open == std::string::npos || close == std::string::npos || close < open ||
        !Trimmed(line.substr(close + 1, equals - close - 1)).empty()) {
      ++manifest.unread_lines;
      continue;
    }
    std::string algorithm = Trimmed(line.substr(0, open));
    for (char& c : algorithm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string hex = Trimmed(line.substr(equals + 1));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = line.substr(open + 1, close - open - 1);
    const bool is_hex =
        !hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (name.empty() || !is_hex || hex.size() != HexLengthOf(algorithm)) {
      ++manifest.unread_lines;
      continue;
    }
    manifest.members.emplace(name, Listed{algorithm, hex});
  }
  return manifest;
}

}  // namespace tessaly::appliance
