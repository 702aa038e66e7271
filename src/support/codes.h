// Request and response codes of the peer protocol, and the general result
// codes used in the exchanges with the overlay server and the application.
#pragma once

namespace navo {

// Peer-protocol requests and their responses (carried as "req-code" and
// "rsp-code" in the JSON header of a link message).
inline constexpr int ReqCode_Hello = 1;
inline constexpr int RspCode_Hello = 1202;

inline constexpr int ReqCode_Estab = 2;
inline constexpr int RspCode_Estab_Yes = 2200;
inline constexpr int RspCode_Estab_No = 2603;

inline constexpr int ReqCode_Probe = 3;
inline constexpr int RspCode_Probe = 3200;

inline constexpr int ReqCode_Primary = 4;
inline constexpr int RspCode_Primary_Yes = 4200;
inline constexpr int RspCode_Primary_No = 4603;

inline constexpr int ReqCode_Candidate = 5;
inline constexpr int RspCode_Candidate = 5200;

inline constexpr int ReqCode_BroadcastData = 6;
inline constexpr int RspCode_BroadcastData = 6200;

inline constexpr int ReqCode_Release = 7;
inline constexpr int RspCode_Release = 7200;

inline constexpr int ReqCode_HeartBeat = 8;
inline constexpr int RspCode_HeartBeat = 8200;

inline constexpr int ReqCode_ScanTree = 9;
inline constexpr int RspCode_ScanTreeNonLeaf = 9100;
inline constexpr int RspCode_ScanTreeLeaf = 9200;

inline constexpr int ReqCode_Buffermap = 10;
inline constexpr int RspCode_Buffermap = 10200;

inline constexpr int ReqCode_GetData = 11;
inline constexpr int RspCode_GetData = 11200;

// General result codes (overlay server and application API; never on the
// data channel).
inline constexpr int RspCode_Success = 200;
inline constexpr int RspCode_TreeSuccess = 202;
inline constexpr int RspCode_WrongRequest = 400;
inline constexpr int RspCode_NotJoined = 401;
inline constexpr int RspCode_AuthFailed = 403;
inline constexpr int RspCode_NotFound = 404;
inline constexpr int RspCode_AuthFailed2 = 407;
inline constexpr int RspCode_Failed = 500;
inline constexpr int RspCode_PrivateKeyError = 601;

}  // namespace navo
