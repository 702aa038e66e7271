/*
 * Keeps overlays and their members in memory behind one mutex, and answers each overlay or peer
 * request with a Reply holding an HTTP status and a JSON body. Each request method first parses
 * its body into an object and reads its members through Fields, which keeps only the first problem
 * for a 400 answer. Only after that does it take the lock to find the overlay, check owner, admin
 * key, access key, peer list or member password, and change state. Join and Refresh push a
 * member's deadline forward, and DropExpired removes members past it. Answers never include stored
 * admin keys, access keys or passwords.
 */
#include "overlay_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace navo::devserver {
namespace {

// Create falls back on these when a heartbeat value is absent, zero or negative.
constexpr std::int64_t kDefaultHeartbeatInterval = 10;
constexpr std::int64_t kDefaultHeartbeatTimeout = 15;
constexpr const char* kStatusWord = "active";

// Returns the part of a peer id before the first ';', or the whole id when there is none, so
// "alice;phone" gives "alice". Owner and peer-list checks compare these origins, so ids that
// differ only after ';' match each other.
std::string OriginId(std::string_view peer_id) {
  return std::string(peer_id.substr(0, peer_id.find(';')));
}

// Reads members of request records, remembering the first problem found. A
// member whose value is null counts as absent; a member of the wrong type is a
// problem even when the member is optional.
class Fields {
 public:
  // ok() stays true until the first Fail. Later failures are dropped, so the message names the
  // earliest problem in reading order.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // The object member `key` of `obj`; nullptr when absent (or `obj` is null).
  const Json* Object(const Json* obj, std::string_view key, std::string_view where, bool required) {
    const Json* v = Find(obj, key);
    if (v == nullptr) {
      if (required) Fail(Missing(where, key));
      return nullptr;
    }
    if (!v->is_object()) {
      Fail(Name(where, key) + " is not an object");
      return nullptr;
    }
    return v;
  }

  // `present` becomes true only when a text value was found, which lets callers tell an absent
  // member from a given empty text "".
  std::string String(const Json* obj, std::string_view key, std::string_view where, bool required,
                     bool* present = nullptr) {
    if (present != nullptr) *present = false;
    const Json* v = Find(obj, key);
    if (v == nullptr) {
      if (required) Fail(Missing(where, key));
      return "";
    }
    if (!v->is_string()) {
      Fail(Name(where, key) + " is not a text");
      return "";
    }
    if (present != nullptr) *present = true;
    return v->get<std::string>();
  }

  // An absent member gives nullopt with no problem, so every integer member read here is optional.
  // A present non-integer gives nullopt and records a problem.
  std::optional<std::int64_t> Int(const Json* obj, std::string_view key, std::string_view where) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return std::nullopt;
    auto n = JsonToInt(*v);
    if (!n) Fail(Name(where, key) + " is not an integer");
    return n;
  }

  // One non-text entry rejects the whole list. An empty array gives an empty vector, which differs
  // from nullopt for an absent member.
  std::optional<std::vector<std::string>> StringList(const Json* obj, std::string_view key,
                                                     std::string_view where) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) {
      Fail(Name(where, key) + " is not a list");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const Json& item : *v) {
      if (!item.is_string()) {
        Fail(Name(where, key) + " holds a non-text entry");
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  // A member holding null is treated exactly like a missing key.
  static const Json* Find(const Json* obj, std::string_view key) {
    if (obj == nullptr) return nullptr;
    const Json* v = FindKey(*obj, key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }
  // An empty `where` gives just the key, so messages read "overlay" at the top and
  // "overlay.auth.type" inside.
  static std::string Name(std::string_view where, std::string_view key) {
    std::string out(where);
    if (!out.empty()) out += '.';
    out += key;
    return out;
  }
  static std::string Missing(std::string_view where, std::string_view key) {
    return "missing " + Name(where, key);
  }

  std::string error_;
};

// The body always holds rsp-code equal to the HTTP status, plus the error text.
Reply Error(int status, std::string_view text, const std::string& overlay_id = "") {
  Reply r;
  r.status = status;
  r.body = Json::object();
  r.body["rsp-code"] = status;
  // An overlay id in a refusal lets a client tell "refused" from "no answer".
  if (!overlay_id.empty()) r.body["overlay"] = Json{{"overlay-id", overlay_id}};
  r.body["error"] = std::string(text);
  return r;
}

// Removes every key, password and their like from `value`, at any depth.
void RemoveSecrets(Json& value) {
  if (value.is_array()) {
    for (Json& item : value) RemoveSecrets(item);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::string> drop;
  for (auto& [key, member] : value.items()) {
    if (EqualsIgnoreCase(key, "admin_key") || EqualsIgnoreCase(key, "admin-key") ||
        EqualsIgnoreCase(key, "access_key") || EqualsIgnoreCase(key, "password")) {
      drop.push_back(key);
    } else {
      RemoveSecrets(member);
    }
  }
  for (const std::string& key : drop) value.erase(key);
}

// A body that fails to parse, or parses to something other than an object, gives nullopt; every
// caller answers it with 400.
std::optional<Json> ParseObject(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// `out` starts empty, so a key that ReadString does not fill yields "".
std::string ServiceText(const Json& service, std::string_view key) {
  std::string out;
  ReadString(service, key, out);
  return out;
}

// Credentials a member presents: its password when it has one.
struct PeerCredentials {
  std::string password;
  bool has_password = false;
  std::string public_key;
};

// An absent auth object leaves everything empty, and has_password then stays false.
PeerCredentials ReadPeerAuth(Fields& f, const Json* peer, std::string_view where) {
  PeerCredentials c;
  std::string auth_where = std::string(where) + ".auth";
  const Json* auth = f.Object(peer, "auth", where, false);
  c.password = f.String(auth, "password", auth_where, false, &c.has_password);
  c.public_key = f.String(auth, "public-key", auth_where, false);
  return c;
}

}  // namespace

// Seeding from random_device makes overlay ids differ from one run to the next.
OverlayStore::OverlayStore(StoreOptions options)
    : options_(options), random_(std::random_device{}()) {}

// The caller holds mu_. Two draws are printed as 16 hex digits each, and the loop redraws until
// the id is not yet in overlays_.
std::string OverlayStore::NewOverlayIdLocked() {
  for (;;) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, random_(), random_());
    std::string id(buf);
    if (overlays_.find(id) == overlays_.end()) return id;
  }
}

Json OverlayStore::PublicAuth(const Overlay& o) {
  // Keys never leave the server: only the access type and allowed peers do.
  Json auth = Json::object();
  auth["type"] = o.auth_type;
  if (o.peer_list) auth["peerlist"] = *o.peer_list;
  return auth;
}

// The pointers point into o.members and stay valid only while the caller holds mu_ and leaves
// members unchanged. Tickets grow with each new join, so the earliest joiners come first.
std::vector<const OverlayStore::Member*> OverlayStore::MembersByTicket(const Overlay& o) {
  std::vector<const Member*> out;
  out.reserve(o.members.size());
  for (const auto& [id, m] : o.members) out.push_back(&m);
  std::sort(out.begin(), out.end(),
            [](const Member* a, const Member* b) { return a->ticket < b->ticket; });
  return out;
}

// A non-empty service-info title wins over the overlay's own title.
std::string OverlayStore::EffectiveTitle(const Overlay& o) {
  std::string service_title = ServiceText(o.service_info, "title");
  return service_title.empty() ? o.title : service_title;
}

// Only overlay.owner-id is required. Every member is read before any check, so a type error
// anywhere is reported before the empty-owner test.
Reply OverlayStore::Create(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  Overlay o;
  o.title = f.String(ov, "title", "overlay", false);
  o.type = f.String(ov, "type", "overlay", false);
  o.sub_type = f.String(ov, "sub-type", "overlay", false);
  o.owner_id = f.String(ov, "owner-id", "overlay", true);
  o.description = f.String(ov, "description", "overlay", false);
  auto hi = f.Int(ov, "heartbeat-interval", "overlay");
  auto ht = f.Int(ov, "heartbeat-timeout", "overlay");
  const Json* auth = f.Object(ov, "auth", "overlay", false);
  o.auth_type = f.String(auth, "type", "overlay.auth", false);
  o.admin_key = f.String(auth, "admin_key", "overlay.auth", false);
  o.access_key = f.String(auth, "access_key", "overlay.auth", false);
  o.peer_list = f.StringList(auth, "peerlist", "overlay.auth");
  const Json* cr = f.Object(ov, "cr-policy", "overlay", false);
  const Json* service = f.Object(ov, "service-info", "overlay", false);
  // An empty owner-id is reported only when nothing failed earlier, which keeps the first-problem
  // rule.
  if (f.ok() && o.owner_id.empty()) f.Fail("overlay.owner-id is empty");
  if (!f.ok()) return Error(400, f.error());

  if (o.type.empty()) o.type = "core";
  if (o.sub_type.empty()) o.sub_type = "tree";
  if (o.auth_type.empty()) o.auth_type = "open";
  // A heartbeat-interval of 0 or -5 becomes 10, while 20 stays 20; the timeout works the same way
  // with 15.
  o.heartbeat_interval = hi && *hi > 0 ? *hi : kDefaultHeartbeatInterval;
  o.heartbeat_timeout = ht && *ht > 0 ? *ht : kDefaultHeartbeatTimeout;
  o.cr_policy = cr != nullptr ? *cr : Json();
  o.service_info = service != nullptr ? *service : Json::object();
  // channel-list is made to exist here so that Modify can merge channels into it later.
  if (FindKey(o.service_info, "channel-list") == nullptr) {
    o.service_info["channel-list"] = Json::array();
  }

  // The id is picked and inserted under one lock, so two concurrent creates never get the same id.
  std::lock_guard lock(mu_);
  o.id = NewOverlayIdLocked();
  Json info = Json::object();
  info["overlay-id"] = o.id;
  info["type"] = o.type;
  info["sub-type"] = o.sub_type;
  info["owner-id"] = o.owner_id;
  info["heartbeat-interval"] = o.heartbeat_interval;
  info["heartbeat-timeout"] = o.heartbeat_timeout;
  // The answer echoes the stored settings, but admin_key and access_key stay inside the store.
  info["auth"] = PublicAuth(o);
  if (!o.cr_policy.is_null()) info["cr-policy"] = o.cr_policy;
  info["service-info"] = o.service_info;
  std::string id = o.id;
  overlays_.emplace(id, std::move(o));
  return Reply{200, Json{{"overlay", std::move(info)}}};
}

// Empty filters match everything. Title and description match as case-sensitive substrings of
// either the overlay's own text or the service-info text, so "cup" matches "World cup final".
Reply OverlayStore::Query(const std::string& overlay_id, const std::string& title,
                          const std::string& description) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& [id, o] : overlays_) {
    if (!overlay_id.empty() && id != overlay_id) continue;
    if (!title.empty() && !Contains(o.title, title) &&
        !Contains(ServiceText(o.service_info, "title"), title)) {
      continue;
    }
    if (!description.empty() && !Contains(o.description, description) &&
        !Contains(ServiceText(o.service_info, "description"), description)) {
      continue;
    }
    Json item = Json::object();
    item["overlay-id"] = o.id;
    item["title"] = o.title;
    item["type"] = o.type;
    item["sub-type"] = o.sub_type;
    item["owner-id"] = o.owner_id;
    item["status"] = Json{{"num_peers", o.members.size()}, {"status", kStatusWord}};
    if (!o.description.empty()) item["description"] = o.description;
    item["auth"] = PublicAuth(o);
    if (!o.cr_policy.is_null()) item["cr-policy"] = o.cr_policy;
    item["service-info"] = o.service_info;
    list.push_back(std::move(item));
  }
  return Reply{200, Json{{"overlay", std::move(list)}}};
}

// The whole request, including every service text, list and channel entry, is type-checked before
// the lock is taken. A bad entry therefore returns 400 and changes nothing. owner-id and auth are
// required.
Reply OverlayStore::Modify(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  bool has_title = false, has_description = false;
  std::string title = f.String(ov, "title", "overlay", false, &has_title);
  std::string owner_id = f.String(ov, "owner-id", "overlay", true);
  std::string description = f.String(ov, "description", "overlay", false, &has_description);
  const Json* auth = f.Object(ov, "auth", "overlay", true);
  std::string auth_type = f.String(auth, "type", "overlay.auth", false);
  std::string admin_key = f.String(auth, "admin_key", "overlay.auth", false);
  bool has_access_key = false;
  std::string access_key = f.String(auth, "access_key", "overlay.auth", false, &has_access_key);
  auto peer_list = f.StringList(auth, "peerlist", "overlay.auth");
  const Json* service = f.Object(ov, "service-info", "overlay", false);
  // Service members that are replaced when present.
  static constexpr const char* kServiceTexts[] = {"start-datetime", "end-datetime", "title",
                                                  "description"};
  static constexpr const char* kServiceLists[] = {"source-list", "block-list"};
  // The return values are discarded because these calls only type-check; the values are read again
  // from `service` when applied.
  for (const char* key : kServiceTexts) f.String(service, key, "overlay.service-info", false);
  for (const char* key : kServiceLists) f.StringList(service, key, "overlay.service-info");
  std::vector<Json> channels;
  if (service != nullptr) {
    const Json* list = FindKey(*service, "channel-list");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) {
        f.Fail("overlay.service-info.channel-list is not a list");
      } else {
        for (const Json& ch : *list) {
          if (!ch.is_object()) {
            f.Fail("overlay.service-info.channel-list holds a non-object entry");
            break;
          }
          // Each channel needs a channel-id, and a missing one is reported as "missing
          // channel.channel-id".
          f.String(&ch, "channel-id", "channel", true);
          f.String(&ch, "channel-type", "channel", false);
          f.StringList(&ch, "source-list", "channel");
          channels.push_back(ch);
        }
      }
    }
  }
  const Json* ownership = f.Object(&*doc, "ownership", "", false);
  std::string new_owner = f.String(ownership, "owner-id", "ownership", false);
  std::string new_admin_key = f.String(ownership, "admin-key", "ownership", false);
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  Overlay& o = it->second;
  // Owners compare by origin, so "bob;laptop" may modify an overlay created by "bob;phone". The
  // admin key must match exactly, and an overlay created without one accepts an absent or empty
  // key.
  if (OriginId(owner_id) != OriginId(o.owner_id) || admin_key != o.admin_key) {
    return Error(403, "not the owner or wrong admin key", overlay_id);
  }

  if (has_title) o.title = title;
  if (has_description) o.description = description;
  if (has_access_key) o.access_key = access_key;
  if (peer_list) o.peer_list = std::move(peer_list);
  // A given auth type wins. Otherwise, an access key or non-empty peer list, whether given now or
  // already stored, makes the overlay "closed"; with neither, the type is left as it was.
  if (!auth_type.empty()) {
    o.auth_type = auth_type;
  } else if (!o.access_key.empty() || (o.peer_list && !o.peer_list->empty())) {
    o.auth_type = "closed";
  }
  if (service != nullptr) {
    for (const char* key : kServiceTexts) {
      std::string v;
      if (ReadString(*service, key, v)) o.service_info[key] = v;
    }
    for (const char* key : kServiceLists) {
      std::vector<std::string> v;
      if (ReadStringList(*service, key, v)) o.service_info[key] = v;
    }
    // operator[] creates the list if it is absent, and a non-array value is replaced by an empty
    // list before merging.
    Json& known = o.service_info["channel-list"];
    if (!known.is_array()) known = Json::array();
    for (const Json& ch : channels) {
      std::string id, type;
      ReadString(ch, "channel-id", id);
      ReadString(ch, "channel-type", type);
      const Json* sources = FindKey(ch, "source-list");
      // Channels match by channel-id. An unknown id is added only when it has a channel-type;
      // without one it is ignored.
      auto match = std::find_if(known.begin(), known.end(), [&](const Json& k) {
        std::string kid;
        return ReadString(k, "channel-id", kid) && kid == id;
      });
      if (match != known.end()) {
        // A named channel gets the source list given (absent or null: none admitted).
        (*match)["source-list"] =
            sources != nullptr && sources->is_array() ? *sources : Json::array();
        if (!type.empty()) (*match)["channel-type"] = type;
      } else if (!type.empty()) {
        known.push_back(ch);
      }
    }
  }
  if (!new_owner.empty()) o.owner_id = new_owner;
  if (!new_admin_key.empty()) o.admin_key = new_admin_key;

  // The answer is the record as asked, without its keys.
  Json answer = *doc;
  RemoveSecrets(answer);
  answer["rsp-code"] = 200;
  return Reply{200, std::move(answer)};
}

// Uses the same owner-origin and admin-key check as Modify. The overlay's members are discarded
// along with it.
Reply OverlayStore::Remove(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  std::string owner_id = f.String(ov, "owner-id", "overlay", true);
  const Json* auth = f.Object(ov, "auth", "overlay", true);
  std::string admin_key = f.String(auth, "admin_key", "overlay.auth", false);
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  if (OriginId(owner_id) != OriginId(it->second.owner_id) || admin_key != it->second.admin_key) {
    return Error(403, "not the owner or wrong admin key", overlay_id);
  }
  overlays_.erase(it);
  return Reply{200, Json{{"rsp-code", 200}, {"overlay", Json{{"overlay-id", overlay_id}}}}};
}

// Checks the overlay's access rules, then the member's own password, then stores or replaces the
// member. The answer lists up to max_peers other members by ticket order.
Reply OverlayStore::Join(std::string_view body, bool recovery) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  const Json* overlay_auth = f.Object(ov, "auth", "overlay", false);
  std::string access_key = f.String(overlay_auth, "access_key", "overlay.auth", false);
  const Json* peer = f.Object(&*doc, "peer", "", true);
  std::string peer_id = f.String(peer, "peer-id", "peer", true);
  std::string address = f.String(peer, "address", "peer", false);
  PeerCredentials cred = ReadPeerAuth(f, peer, "peer");
  std::string display_name = f.String(peer, "display-name", "peer", false);
  f.Int(peer, "expires", "peer");
  f.Int(peer, "ticket-id", "peer");
  if (f.ok() && peer_id.empty()) f.Fail("peer.peer-id is empty");
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  Overlay& o = it->second;
  // Any auth type other than "closed", in any letter case, skips both checks. An empty access key
  // or empty peer list turns its own check off, and the owner's origin always passes the peer
  // list.
  if (EqualsIgnoreCase(o.auth_type, "closed")) {
    if (!o.access_key.empty() && access_key != o.access_key) {
      return Error(407, "wrong or missing access key", overlay_id);
    }
    std::string origin = OriginId(peer_id);
    if (o.peer_list && !o.peer_list->empty() && origin != OriginId(o.owner_id) &&
        std::find(o.peer_list->begin(), o.peer_list->end(), origin) == o.peer_list->end()) {
      return Error(407, "peer is not in the overlay's peer list", overlay_id);
    }
  }

  auto now = Clock::now();
  auto existing = o.members.find(peer_id);
  // Only a peer that already joined with a password must repeat it; a first join, or one by a
  // member without a password, may set one.
  if (existing != o.members.end() && !existing->second.password.empty() &&
      cred.password != existing->second.password) {
    return Error(407, "peer authentication failed", overlay_id);
  }
  Member m;
  m.peer_id = peer_id;
  m.address = address;
  m.password = cred.password;
  m.public_key = cred.public_key;
  m.display_name = display_name;
  m.deadline = now + std::chrono::seconds(options_.expires_seconds);
  if (existing != o.members.end()) {
    // A re-join that leaves a detail out keeps the one given before.
    const Member& before = existing->second;
    if (m.address.empty()) m.address = before.address;
    if (m.password.empty()) m.password = before.password;
    if (m.public_key.empty()) m.public_key = before.public_key;
    if (m.display_name.empty()) m.display_name = before.display_name;
  }
  // Recovery by a current member keeps its ticket and reported status. A plain re-join takes a
  // fresh ticket: with next_ticket 3, a member holding ticket 1 gets 3 and moves to the end of the
  // order. Recovery for a non-member is handled like a first join.
  if (existing != o.members.end() && recovery) {
    m.ticket = existing->second.ticket;
    m.status = existing->second.status;
  } else {
    m.ticket = o.next_ticket++;
  }
  o.members[peer_id] = m;

  Json peers = Json::array();
  for (const Member* other : MembersByTicket(o)) {
    // With max_peers 5 and 8 members, the 5 lowest-ticket others are listed. The joiner itself is
    // skipped and does not count toward the limit.
    if (peers.size() >= options_.max_peers) break;
    if (other->peer_id == peer_id) continue;
    Json info = Json::object();
    info["peer-id"] = other->peer_id;
    info["address"] = other->address;
    Json auth = Json::object();
    if (!other->public_key.empty()) auth["public-key"] = other->public_key;
    info["auth"] = std::move(auth);
    info["ticket-id"] = other->ticket;
    if (!other->display_name.empty()) info["display-name"] = other->display_name;
    peers.push_back(std::move(info));
  }
  Json status = Json::object();
  // num_peers counts every member, the joiner included.
  status["num_peers"] = o.members.size();
  if (!peers.empty()) status["peer_info_list"] = std::move(peers);
  status["status"] = kStatusWord;

  Json overlay = Json::object();
  overlay["overlay-id"] = o.id;
  overlay["type"] = o.type;
  overlay["sub-type"] = o.sub_type;
  overlay["status"] = std::move(status);
  overlay["heartbeat-interval"] = o.heartbeat_interval;
  overlay["heartbeat-timeout"] = o.heartbeat_timeout;
  if (!o.cr_policy.is_null()) overlay["cr-policy"] = o.cr_policy;
  overlay["service-info"] = o.service_info;
  Json granted = Json::object();
  granted["peer-id"] = m.peer_id;
  granted["ticket-id"] = m.ticket;
  granted["expires"] = options_.expires_seconds;
  if (!m.display_name.empty()) granted["display-name"] = m.display_name;
  Json answer = Json::object();
  answer["rsp-code"] = 200;
  answer["overlay"] = std::move(overlay);
  answer["peer"] = std::move(granted);
  return Reply{200, std::move(answer)};
}

// Moves the member's deadline to now plus the granted seconds. A member already dropped by
// DropExpired gets 404 and has to join again. A wrong password answers 403 here, where Join
// answers 407.
Reply OverlayStore::Refresh(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  const Json* peer = f.Object(&*doc, "peer", "", true);
  std::string peer_id = f.String(peer, "peer-id", "peer", true);
  std::string address = f.String(peer, "address", "peer", false);
  PeerCredentials cred = ReadPeerAuth(f, peer, "peer");
  f.Int(peer, "expires", "peer");
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  auto m = it->second.members.find(peer_id);
  if (m == it->second.members.end()) return Error(404, "not a member", overlay_id);
  if (!m->second.password.empty() && cred.password != m->second.password) {
    return Error(403, "peer authentication failed", overlay_id);
  }
  m->second.deadline = Clock::now() + std::chrono::seconds(options_.expires_seconds);
  // An absent or empty address keeps the stored one.
  if (!address.empty()) m->second.address = address;
  Json answer = Json::object();
  answer["overlay"] = Json{{"overlay-id", overlay_id}};
  answer["peer"] = Json{{"peer-id", peer_id}, {"expires", options_.expires_seconds}};
  return Reply{200, std::move(answer)};
}

// Removes the member at once, under the same password rule as Refresh.
Reply OverlayStore::Leave(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  f.Object(ov, "auth", "overlay", false);
  const Json* peer = f.Object(&*doc, "peer", "", true);
  std::string peer_id = f.String(peer, "peer-id", "peer", true);
  PeerCredentials cred = ReadPeerAuth(f, peer, "peer");
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  auto m = it->second.members.find(peer_id);
  if (m == it->second.members.end()) return Error(404, "not a member", overlay_id);
  if (!m->second.password.empty() && cred.password != m->second.password) {
    return Error(403, "peer authentication failed", overlay_id);
  }
  it->second.members.erase(m);
  return Reply{200, Json{{"rsp-code", 200}, {"overlay", Json{{"overlay-id", overlay_id}}}}};
}

// The status object replaces the member's previous one as a whole; Status and a recovering Join
// show it.
Reply OverlayStore::Report(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Error(400, "body is not a JSON object");
  Fields f;
  const Json* ov = f.Object(&*doc, "overlay", "", true);
  std::string overlay_id = f.String(ov, "overlay-id", "overlay", true);
  const Json* peer = f.Object(&*doc, "peer", "", true);
  std::string peer_id = f.String(peer, "peer-id", "peer", true);
  PeerCredentials cred = ReadPeerAuth(f, peer, "peer");
  const Json* status = f.Object(&*doc, "status", "", true);
  if (!f.ok()) return Error(400, f.error(), overlay_id);

  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  auto m = it->second.members.find(peer_id);
  if (m == it->second.members.end()) return Error(404, "not a member", overlay_id);
  if (!m->second.password.empty() && cred.password != m->second.password) {
    return Error(403, "peer authentication failed", overlay_id);
  }
  m->second.status = *status;
  return Reply{200, Json{{"overlay", Json{{"overlay-id", overlay_id}}}}};
}

// Requires no credentials. The public key is always present, even when empty, whereas Join's peer
// list leaves an empty key out.
Reply OverlayStore::UserQuery(const std::string& overlay_id, const std::string& peer_id) {
  if (overlay_id.empty() || peer_id.empty()) return Error(400, "missing overlay-id or peer-id");
  std::lock_guard lock(mu_);
  auto it = overlays_.find(overlay_id);
  if (it == overlays_.end()) return Error(404, "unknown overlay", overlay_id);
  auto m = it->second.members.find(peer_id);
  if (m == it->second.members.end()) return Error(404, "not a member", overlay_id);
  Json peer = Json::object();
  peer["peer-id"] = m->second.peer_id;
  peer["auth"] = Json{{"public-key", m->second.public_key}};
  if (!m->second.display_name.empty()) peer["display-name"] = m->second.display_name;
  return Reply{200, Json{{"rsp-code", 200}, {"peer", std::move(peer)}}};
}

// expires-in rounds up to whole seconds and never drops below 0. For example, 2.3 s left shows 3,
// and a passed deadline shows 0 until the next sweep removes the member.
Json OverlayStore::Status() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  Json list = Json::array();
  for (const auto& [id, o] : overlays_) {
    Json members = Json::array();
    for (const Member* m : MembersByTicket(o)) {
      auto left = std::chrono::ceil<std::chrono::seconds>(m->deadline - now).count();
      Json item = Json::object();
      item["peer-id"] = m->peer_id;
      item["display-name"] = m->display_name;
      item["ticket-id"] = m->ticket;
      item["expires-in"] = std::max<std::int64_t>(0, left);
      item["status"] = m->status;
      members.push_back(std::move(item));
    }
    Json item = Json::object();
    item["overlay-id"] = id;
    item["title"] = EffectiveTitle(o);
    item["owner-id"] = o.owner_id;
    item["members"] = std::move(members);
    list.push_back(std::move(item));
  }
  return Json{{"overlays", std::move(list)}};
}

// Only deadlines strictly before `now` expire. Each removal is reported as "overlay-id/peer-id",
// and overlays left with no members are kept.
std::vector<std::string> OverlayStore::DropExpired(Clock::time_point now) {
  std::vector<std::string> dropped;
  std::lock_guard lock(mu_);
  for (auto& [id, o] : overlays_) {
    for (auto m = o.members.begin(); m != o.members.end();) {
      if (m->second.deadline < now) {
        dropped.push_back(id + "/" + m->first);
        m = o.members.erase(m);
      } else {
        ++m;
      }
    }
  }
  return dropped;
}

}  // namespace navo::devserver
