/*
 * Reads and edits SDP as plain text, one line at a time, treating each "m=" line as the start of a
 * new section. SdpMaxMessageSize and SdpRtpMaps walk the lines from Lines and keep per-section
 * state that resets at every "m=". SdpAnnounceMaxMessageSize copies the raw text, line ends
 * included, and appends the attribute where an application section ends. SdpLooksValid checks only
 * the shape of each line. No state is kept between calls.
 */
#include "links/transport/sdp_text.h"

#include <charconv>
#include <vector>

namespace navo::transport::internal {
namespace {

// Splits into lines without their line ends ("\r\n" or "\n").
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // A final line end adds no empty line: "a\n" gives one line "a", while "a\n\nb" gives "a", ""
  // and "b".
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    // Only one '\r' is dropped, the one right before the '\n'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = next;
  }
  return lines;
}

bool IsApplicationSection(std::string_view m_line) { return m_line.starts_with("m=application "); }

constexpr std::string_view kAttribute = "a=max-message-size:";

}  // namespace

std::optional<std::uint64_t> SdpMaxMessageSize(std::string_view sdp) {
  bool in_application = false;
  bool seen_application = false;
  for (std::string_view line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      // After the first application section, the next "m=" line ends the search, so a later
      // application section is never read. Sections before the first application section are
      // skipped.
      if (seen_application) return std::nullopt;  // only the first one counts
      in_application = IsApplicationSection(line);
      seen_application = in_application;
      continue;
    }
    if (!in_application || !line.starts_with(kAttribute)) continue;
    std::string_view value = line.substr(kAttribute.size());
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    // The whole rest of the line must be digits: "262144" gives 262144, but "262144 " or an empty
    // value gives nullopt.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
      return std::nullopt;
    return size;
  }
  return std::nullopt;
}

std::string SdpAnnounceMaxMessageSize(std::string_view sdp, std::uint64_t size) {
  // If any CRLF appears in the input, every added line ends with CRLF; otherwise added lines end
  // with "\n".
  const std::string line_end = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string attribute = std::string(kAttribute) + std::to_string(size);
  std::string out;
  out.reserve(sdp.size() + 64);
  bool in_application = false;
  bool has_attribute = false;
  // This runs at the next "m=" line and at the end of the text, so the attribute becomes the last
  // line of its section.
  auto close_section = [&] {
    if (in_application && !has_attribute) out += attribute + line_end;
  };
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view raw = sdp.substr(pos, next - pos);  // with its line end
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      close_section();
      in_application = IsApplicationSection(line);
      has_attribute = false;
    } else if (in_application && line.starts_with(kAttribute)) {
      has_attribute = true;
    }
    out += raw;
    // An unterminated last line gets a line end, so an attribute appended after it starts on a
    // line of its own.
    if (end == std::string_view::npos && !raw.empty()) out += line_end;  // last line unterminated
    pos = next;
  }
  close_section();
  return out;
}

bool SdpLooksValid(std::string_view sdp, std::string& error) {
  if (sdp.empty()) {
    error = "empty session description";
    return false;
  }
  std::vector<std::string_view> lines = Lines(sdp);
  if (lines.empty() || !lines.front().starts_with("v=")) {
    error = "session description does not start with v=";
    return false;
  }
  bool has_media = false;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    // Blank lines are skipped. Every other line must begin with a lowercase letter followed by
    // '='. The error message quotes at most 40 characters of the line.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      error = "malformed session description line: " + std::string(line.substr(0, 40));
      return false;
    }
    if (line[0] == 'm') has_media = true;
  }
  if (!has_media) {
    error = "session description has no media section";
    return false;
  }
  return true;
}

std::vector<SdpRtpMap> SdpRtpMaps(std::string_view sdp) {
  constexpr std::string_view kRtpMap = "a=rtpmap:";
  constexpr std::string_view kMid = "a=mid:";
  std::vector<SdpRtpMap> maps;
  std::size_t section_start = 0;  // first map of the current section
  std::string mid;                // of the current section
  for (std::string_view line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      // Records where this section's maps begin, so that an "a=mid" seen later can be copied back
      // onto them.
      section_start = maps.size();
      mid.clear();
      continue;
    }
    if (line.starts_with(kMid)) {
      // a=mid may come before or after the rtpmaps of its section
      mid = std::string(line.substr(kMid.size()));
      for (std::size_t i = section_start; i < maps.size(); ++i) maps[i].mid = mid;
      continue;
    }
    if (!line.starts_with(kRtpMap)) continue;
    std::string_view rest = line.substr(kRtpMap.size());
    SdpRtpMap map;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), map.payload_type);
    // A line with no space after the number, such as "a=rtpmap:96", is skipped.
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ') continue;
    std::string_view format = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
    std::size_t slash = format.find('/');
    std::string_view name = format.substr(0, slash);
    // Only ASCII letters are upper-cased. For example, "vp8/90000" gives "VP8" with clock rate
    // 90000, and "opus/48000/2" gives "OPUS" with 48000.
    for (char c : name) map.encoding += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (slash != std::string_view::npos) {
      std::string_view rate = format.substr(slash + 1);
      rate = rate.substr(0, rate.find('/'));
      // If the rate is not a number, clock_rate stays 0.
      std::from_chars(rate.data(), rate.data() + rate.size(), map.clock_rate);
    }
    map.mid = mid;
    maps.push_back(std::move(map));
  }
  return maps;
}

}  // namespace navo::transport::internal
