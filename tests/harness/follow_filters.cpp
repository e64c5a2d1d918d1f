/* Calls the follow-stream callbacks that the DORV plugin registers, the way
 * the host's follow machinery does, with packet information that no capture
 * can produce through tshark or sharkd (mixed address pairs, other port types,
 * packets without a UDP conversation), and prints one "case<TAB>value" line
 * per result for the test to compare.
 *
 * Run it as an unprivileged user with WIRESHARK_PLUGIN_DIR pointing at a
 * folder whose 4.4/epan/ holds dorv.so: libwireshark then loads the plugin as
 * tshark does.  It exits 1 when the DORV follower is missing.
 */

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <epan/addr_resolv.h>
#include <epan/conversation.h>
#include <epan/dissectors/packet-udp.h>
#include <epan/epan.h>
#include <epan/follow.h>
#include <epan/packet_info.h>
#include <epan/proto.h>
#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/privileges.h>
#include <wsutil/wmem/wmem.h>

namespace {

constexpr unsigned STREAM_SENTINEL = 0xDEADBEEFu;
constexpr unsigned SUB_STREAM_SENTINEL = 0xFEEDFACEu;

register_follow_t *follower;

const uint8_t V4_CLIENT[4] = {10, 1, 0, 1};
const uint8_t V4_SERVER[4] = {10, 1, 0, 2};
const uint8_t V6_CLIENT[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t V6_SERVER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t MAC_CLIENT[6] = {2, 0, 0, 0, 0, 1};
const uint8_t MAC_SERVER[6] = {2, 0, 0, 0, 0, 2};

address v4(const uint8_t (&a)[4]) { address r; set_address(&r, AT_IPv4, 4, a); return r; }
address v6(const uint8_t (&a)[16]) { address r; set_address(&r, AT_IPv6, 16, a); return r; }
address mac(const uint8_t (&a)[6]) { address r; set_address(&r, AT_ETHER, 6, a); return r; }

void print_text(const char *name, char *text)
{
    printf("%s\t%s\n", name, text ? text : "(null)");
    wmem_free(nullptr, text);
}

/* One call of the conversation filter: pinfo's src/dst/ports are what the
 * conversation lookup uses, net_src/net_dst and ptype what the filter tests. */
void conv_case(const char *name, const address &src, const address &dst, const address &net_src,
               const address &net_dst, port_type ptype, uint32_t src_port, uint32_t dst_port)
{
    packet_info pinfo;
    memset(&pinfo, 0, sizeof pinfo);
    pinfo.num = 1;
    pinfo.src = src;
    pinfo.dst = dst;
    pinfo.net_src = net_src;
    pinfo.net_dst = net_dst;
    pinfo.ptype = ptype;
    pinfo.srcport = src_port;
    pinfo.destport = dst_port;

    unsigned stream = STREAM_SENTINEL;
    unsigned sub_stream = SUB_STREAM_SENTINEL;
    char *first = get_follow_conv_func(follower)(nullptr, &pinfo, &stream, &sub_stream);
    /* A second call must hand out a text of its own: the caller frees each. */
    unsigned stream2 = STREAM_SENTINEL;
    unsigned sub_stream2 = SUB_STREAM_SENTINEL;
    char *second = get_follow_conv_func(follower)(nullptr, &pinfo, &stream2, &sub_stream2);
    const bool same_text = (first == nullptr && second == nullptr) ||
                           (first && second && strcmp(first, second) == 0);
    const bool fresh = first == nullptr || first != second;

    printf("%s\t%s\t%s\t%s\t%s\n", name, first ? first : "(null)",
           stream == STREAM_SENTINEL ? "untouched" : std::to_string(stream).c_str(),
           sub_stream == SUB_STREAM_SENTINEL ? "untouched" : std::to_string(sub_stream).c_str(),
           same_text && fresh && stream2 == stream && sub_stream2 == sub_stream ? "repeatable" : "differs");
    wmem_free(nullptr, first);
    wmem_free(nullptr, second);
}

void index_case(const char *name, unsigned stream, unsigned sub_stream)
{
    print_text(name, get_follow_index_func(follower)(stream, sub_stream));
}

void address_case(const char *name, address src, address dst, int src_port, int dst_port)
{
    print_text(name, get_follow_address_func(follower)(&src, &dst, src_port, dst_port));
}

} // namespace

int main(int, char **argv)
{
    init_process_policies();
    if (char *err = configuration_init(argv[0], nullptr)) {
        fprintf(stderr, "configuration_init: %s\n", err);
        return 1;
    }
    /* Dissector registration looks up capture encapsulations. */
    wtap_init(false);
    if (!epan_init(nullptr, nullptr, true))
        return 1;
    /* A session is what sets up the conversation table and the file scope. */
    static const struct packet_provider_funcs funcs = {};
    epan_t *session = epan_new(nullptr, &funcs);

    follower = get_follow_by_name("DORV");
    if (follower == nullptr) {
        fprintf(stderr, "no DORV follower registered (plugin not loaded?)\n");
        return 1;
    }

    /* The entry's slots. */
    printf("proto\t%s\n", proto_get_protocol_filter_name(get_follow_proto_id(follower)));
    printf("tap\t%s\n", get_follow_tap_string(follower));
    printf("port_display\t%s\n", get_follow_port_to_display(follower) == udp_port_to_display ? "udp" : "other");
    printf("tap_handler\t%s\n", get_follow_tap_handler(follower) == follow_tvb_tap_listener ? "tvb" : "other");
    printf("stream_count\t%s\n", get_follow_stream_count_func(follower) == get_udp_stream_count ? "udp" : "other");
    printf("sub_stream\t%s\n", get_follow_sub_stream_id_func(follower) == nullptr ? "none" : "set");

    const address c4 = v4(V4_CLIENT), s4 = v4(V4_SERVER);
    const address c6 = v6(V6_CLIENT), s6 = v6(V6_SERVER);
    const address cm = mac(MAC_CLIENT), sm = mac(MAC_SERVER);

    /* No UDP conversation known yet for these endpoints. */
    conv_case("conv_no_conversation", c4, s4, c4, s4, PT_UDP, 40001, 9477);

    /* With a UDP conversation each; the UDP record (and its stream index)
     * is made on the first request. */
    printf("streams_before\t%" PRIu32 "\n", get_udp_stream_count());
    conversation_new(1, &c4, &s4, CONVERSATION_UDP, 40001, 9477, 0);
    conversation_new(1, &c6, &s6, CONVERSATION_UDP, 40002, 9477, 0);
    conv_case("conv_udp4", c4, s4, c4, s4, PT_UDP, 40001, 9477);
    conv_case("conv_udp4_reverse", s4, c4, s4, c4, PT_UDP, 9477, 40001);
    conv_case("conv_udp6", c6, s6, c6, s6, PT_UDP, 40002, 9477);

    /* The conversation exists (the lookup uses src/dst), so only the test of
     * the network addresses or of the port type can refuse these. */
    conv_case("conv_mixed_v4_v6", c4, s4, c4, s6, PT_UDP, 40001, 9477);
    conv_case("conv_mixed_v6_v4", c4, s4, c6, s4, PT_UDP, 40001, 9477);
    conv_case("conv_ether", c4, s4, cm, sm, PT_UDP, 40001, 9477);
    conv_case("conv_tcp", c4, s4, c4, s4, PT_TCP, 40001, 9477);
    conv_case("conv_no_port_type", c4, s4, c4, s4, PT_NONE, 40001, 9477);

    index_case("index_3_0", 3, 0);
    index_case("index_3_7", 3, 7);
    index_case("index_3_max", 3, 0xFFFFFFFFu);
    index_case("index_max_0", 0xFFFFFFFFu, 0);

    address_case("addr_v4", c4, s4, 40001, 9477);
    address_case("addr_v6", c6, s6, 40002, 9477);
    address_case("addr_src_v6_dst_v4", c6, s4, 40002, 9477);
    address_case("addr_src_v4_dst_v6", c4, s6, 40001, 9477);
    address_case("addr_negative_port", c4, s4, -1, 9477);

    epan_free(session);
    epan_cleanup();
    return 0;
}
