/*
 * Builds mailto: URLs. WithCrLf turns line breaks into CR LF, and PercentEncode escapes each byte
 * outside the unreserved set. MailtoUrl joins address, subject and body, cutting the body so the
 * whole URL fits max_length and then appending a note. BugReportMailto takes the address, subject
 * and lead-in text from the settings.
 */
#include "report/mailto.h"

#include <string_view>

#include "report/settings.h"

namespace tessaly::report {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The number of characters PercentEncode writes for c, so the cut can be counted without encoding.
std::size_t EncodedLength(unsigned char c) { return IsUnreserved(c) ? 1 : 3; }

}  // namespace

std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every CR is dropped and each LF gets one before it: LF and CRLF both become CRLF, and a lone
    // CR disappears.
    if (text[i] == '\r') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string BugReportMailto(const std::string& report) {
  constexpr std::string_view kAddress = Text("MailAddr");
  constexpr std::string_view kSubject = Text("MailSubj");
  constexpr std::string_view kBody = Text("MailBody");
  return MailtoUrl(std::string(kAddress), std::string(kSubject),
                   std::string(kBody) + "\n\n" + report);
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string MailtoUrl(const std::string& address, const std::string& subject,
                      const std::string& body, std::size_t max_length) {
  std::string to = PercentEncode(address);
  for (std::size_t at = to.find("%40"); at != std::string::npos; at = to.find("%40", at + 1))
    to.replace(at, 3, "@");  // the address's own "@" stays as it is
  const std::string prefix = "mailto:" + to + "?subject=" + PercentEncode(subject) + "&body=";
  const std::string text = WithCrLf(body);
  std::string encoded = PercentEncode(text);
  if (prefix.size() + encoded.size() <= max_length) return prefix + encoded;

  const std::string note = PercentEncode(WithCrLf(kBodyCutNote));
  // Example: max_length 100, a 40-character prefix and a 30-character note leave 30 for the body.
  // Where prefix and note alone pass max_length, the budget is 0.
  const std::size_t budget =
      max_length > prefix.size() + note.size() ? max_length - prefix.size() - note.size() : 0;
  std::size_t cut = 0;
  // cut stops at the first byte whose encoding passes the budget. With budget 4 and text "ab c",
  // the running totals are 1, 2 and 5, so cut is 2.
  for (std::size_t used = 0; cut < text.size(); ++cut) {
    used += EncodedLength(static_cast<unsigned char>(text[cut]));
    if (used > budget) break;
  }
  // Never end inside a UTF-8 sequence or between CR and LF.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  if (cut > 0 && cut < text.size() && text[cut - 1] == '\r' && text[cut] == '\n') --cut;
  return prefix + PercentEncode(text.substr(0, cut)) + note;
}

}  // namespace tessaly::report
