// The messaging (zyn) records that loopnet's TLS messaging server exchanges with the kit, in loopnet's own
// codec (wire.h). Frames: server type 410 from the kit, 0 from the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace loopnet {

constexpr uint16_t kServerTypeZynClient = 410;
constexpr uint16_t kServerTypeZynServer = 0;

namespace zyn_uri {
constexpr uint16_t kPing = 1;
constexpr uint16_t kPong = 2;
constexpr uint16_t kLoginReq = 11;
constexpr uint16_t kLoginRes = 12;
constexpr uint16_t kLogoutReq = 21;
constexpr uint16_t kKickedOff = 22;
constexpr uint16_t kMessage = 100;
constexpr uint16_t kMessageAck = 101;  // PMessageAckV1 up, PMessageResV1 down
}  // namespace zyn_uri

struct PPingV1 {  // 1, and 2 (PPongV1) with the same layout
    uint64_t seq = 0;
    uint64_t lts = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(seq), io(lts);
    }
};

struct PLoginReqV1 {  // 11
    uint64_t seq = 0;
    uint64_t opt = 0;
    uint64_t instance_id = 0;
    std::string user_id;
    std::string ticket;
    template <class IO>
    void fields(IO &io)
    {
        io(seq), io(opt), io(instance_id), io(user_id), io(ticket);
    }
};

struct PLoginResV1 {  // 12
    uint64_t seq = 0;
    std::string user_id;
    uint32_t code = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(seq), io(user_id), io(code);
    }
};

struct PKickedOffV1 {  // 22
    uint32_t code = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(code);
    }
};

struct str_pair {
    std::string str1;
    std::string str2;
    template <class IO>
    void fields(IO &io)
    {
        io(str1), io(str2);
    }
};

struct PMessageV1 {  // 100
    uint64_t instance_id = 0;
    uint64_t dialogue_id = 0;
    uint64_t seq = 0;
    uint64_t options = 0;
    std::string src_user_id;
    std::string dst_user_id;
    std::string payload;
    std::vector<str_pair> details;
    uint64_t lts = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(instance_id), io(dialogue_id), io(seq), io(options), io(src_user_id), io(dst_user_id), io(payload),
            io(details), io(lts);
    }
};

struct PMessageAckV1 {  // 101 (and PMessageResV1, the same layout)
    uint64_t instance_id = 0;
    uint64_t dialogue_id = 0;
    uint64_t seq = 0;
    uint32_t code = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(instance_id), io(dialogue_id), io(seq), io(code);
    }
};

}  // namespace loopnet
