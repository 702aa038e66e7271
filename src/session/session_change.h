// The session-change record handed to the application's session-change
// callback. Its JSON form is used only for logging; absent members are left
// out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace navo {

struct SessionChangeInfoChannel {
  std::string ChannelId;                               // "channel-Id"
  std::optional<std::vector<std::string>> SourceList;  // "source-list"
};

struct SessionChangeInfo {
  std::string OverlayId;                                // "overlayId"
  std::optional<std::string> Title;                     // "title"
  std::optional<std::string> Description;               // "description"
  std::optional<std::string> OwnerId;                   // "owner-Id"
  std::optional<std::string> AccessKey;                 // "access-key"
  std::optional<std::string> StartDateTime;             // "start-datetime"
  std::optional<std::string> EndDateTime;               // "end-datetime"
  std::optional<std::vector<std::string>> SourceList;   // "source-list"
  std::optional<std::vector<SessionChangeInfoChannel>> ChannelList;  // "channel-list"

  Json ToJson() const {
    Json j = Json::object();
    j["overlayId"] = OverlayId;
    if (Title) j["title"] = *Title;
    if (Description) j["description"] = *Description;
    if (OwnerId) j["owner-Id"] = *OwnerId;
    if (AccessKey) j["access-key"] = *AccessKey;
    if (StartDateTime) j["start-datetime"] = *StartDateTime;
    if (EndDateTime) j["end-datetime"] = *EndDateTime;
    if (SourceList) j["source-list"] = *SourceList;
    if (ChannelList) {
      Json list = Json::array();
      for (const auto& c : *ChannelList) {
        Json cj = Json::object();
        cj["channel-Id"] = c.ChannelId;
        if (c.SourceList) cj["source-list"] = *c.SourceList;
        list.push_back(cj);
      }
      j["channel-list"] = list;
    }
    return j;
  }
};

}  // namespace navo
