/* packet-dorv.cpp
 * Routines for the Velkomar Transport Protocol (DORV) dissection.
 *
 * DORV is a small connection-oriented transport carried one datagram per UDP
 * datagram: a base header (32-bit sequence and acknowledgment numbers, a
 * receive window and a next-header type as variable-length integers), a chain
 * of extension headers (Handshake, FIN/RST, DEBUG or any other type, each a
 * length, its data and the type of the next header) and an opaque payload.
 *
 * Nothing here throws or catches: a byte that lies within the reported length
 * but was not captured raises the host's bounds exception, which the host
 * handles.  No object with a destructor lives in any frame below, since those
 * exceptions are longjmps.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include <epan/packet.h>
#include <epan/conversation.h>
#include <epan/expert.h>
#include <epan/follow.h>
#include <epan/tap.h>
#include <epan/to_str.h>
#include <epan/addr_resolv.h>
#include <epan/dissectors/packet-udp.h>
#include <wsutil/inet_addr.h>
#include <wsutil/str_util.h>

#include <algorithm>

/* The two routines that plugin.cpp hands to the host. */
void proto_register_dorv(void);
void proto_reg_handoff_dorv(void);

namespace {

/* Header type numbers; every other value is a valid type with opaque data. */
constexpr uint32_t DORV_HEADER_NONE = 0;
constexpr uint32_t DORV_HEADER_HANDSHAKE = 1;
constexpr uint32_t DORV_HEADER_FINRST = 2;
constexpr uint32_t DORV_HEADER_DEBUG = 0x3FFFFFFD;

/* The shortest datagram: two 32-bit numbers and two one-byte varints. */
constexpr unsigned DORV_MIN_LENGTH = 10;

constexpr char DORV_FOLLOW_TAP_NAME[] = "dorv_follow";

/* Texts used in more than one place. */
constexpr char MALFORMED_NEXT_HEADER_TEXT[] = "Malformed or missing next header varint";
constexpr char CLOSE_TEXT[] = ", Close";

int proto_dorv;

int hf_dorv_base_header;
int hf_dorv_base_sequence_number;
int hf_dorv_base_acknowledgment_number;
int hf_dorv_base_receive_window;
int hf_dorv_base_next_header;
int hf_dorv_handshake_header;
int hf_dorv_handshake_header_supported_header;
int hf_dorv_finrst_header;
int hf_dorv_finrst_header_error_code;
int hf_dorv_finrst_header_error_message;
int hf_dorv_debug_header;
int hf_dorv_extension_header_length;
int hf_dorv_extension_header;
int hf_dorv_extension_header_data;
int hf_dorv_extension_header_next_header;
int hf_dorv_payload;

int ett_dorv;

expert_field ei_dorv_malformed = EI_INIT;

dissector_handle_t dorv_handle;

int dorv_follow_tap;

/* Reads the varint at offset: 1 to 4 bytes, the top two bits of the first
 * byte giving the length minus one, the other bits a big-endian value.
 * The only bound is the end of the datagram as sent (its reported length).
 * On failure *ok is 0, the result 0 and *length untouched. */
uint32_t dissect_dorv_varint(tvbuff_t *tvb, int offset, int *length, int *ok)
{
    *ok = 0;
    const int remaining = tvb_reported_length_remaining(tvb, offset);
    if (remaining <= 0)
        return 0;

    const uint8_t first = tvb_get_uint8(tvb, offset);
    const int n = (first >> 6) + 1;
    if (remaining < n)
        return 0;

    *length = n;
    *ok = 1;
    /* The whole varint read big-endian, less its two length bits. */
    switch (n) {
    case 1:  return first;
    case 2:  return tvb_get_ntohs(tvb, offset) & 0x3FFF;
    case 3:  return tvb_get_ntoh24(tvb, offset) & 0x3FFFFF;
    default: return tvb_get_ntohl(tvb, offset) & 0x3FFFFFFF;
    }
}

/* The extent of an item that runs to the end of the buffer.  The host's
 * length -1 means the same but throws when the item starts exactly at the
 * end of a non-empty buffer; this gives the empty item there instead, so a
 * header announced by the last byte still gets its items and its report. */
int length_to_end(tvbuff_t *tvb, int offset)
{
    return std::max(tvb_captured_length_remaining(tvb, offset), 0);
}

void report_malformed(packet_info *pinfo, proto_item *item, const char *text)
{
    expert_add_info_format(pinfo, item, &ei_dorv_malformed, "%s", text);
}

/* Appends prefix and value ("Seq=" and 1) to the Info column in one host
 * call.  This runs several times for every datagram, and each host append
 * costs a few string copies of its own. */
void col_append_info_uint(packet_info *pinfo, const char *prefix, uint32_t value)
{
    if (!pinfo->cinfo)
        return;
    char number[sizeof "4294967295"];
    uint32_to_str_buf(value, number, sizeof number);
    col_append_lstr(pinfo->cinfo, COL_INFO, prefix, number, COL_ADD_LSTR_TERMINATOR);
}

/* Handshake data: a list of supported header types, one varint each.  An
 * entry is bounded by the data only in where it starts; it is read whole as
 * far as the datagram holds it.  An unreadable entry is reported and ends the
 * list, but not the datagram. */
void dissect_dorv_handshake_body(tvbuff_t *tvb, packet_info *pinfo, proto_tree *ext_tree,
                                 proto_item *header_item, int data_start, uint32_t length)
{
    proto_item_append_text(header_item, ", Supported Headers: [");
    if (length > 0) {
        int entry_offset = data_start;
        do {
            int entry_length, ok;
            const uint32_t entry = dissect_dorv_varint(tvb, entry_offset, &entry_length, &ok);
            if (!ok) {
                report_malformed(pinfo, header_item, "Malformed supported header varint");
                proto_item_append_text(header_item, "?");
                break;
            }
            proto_tree_add_uint(ext_tree, hf_dorv_handshake_header_supported_header, tvb,
                                entry_offset, entry_length, entry);
            proto_item_append_text(header_item, "%s%d", entry_offset == data_start ? "" : ", ",
                                   static_cast<int>(entry));
            entry_offset += entry_length;
        } while (static_cast<uint32_t>(entry_offset - data_start) < length);
    }
    proto_item_append_text(header_item, "]");
}

/* FIN/RST data: nothing (an ordinary close), or an error code varint and,
 * when the data is longer than that varint, a UTF-8 error message.  An
 * unreadable code is reported but does not end the datagram. */
void dissect_dorv_finrst_body(tvbuff_t *tvb, packet_info *pinfo, proto_tree *ext_tree,
                              proto_item *header_item, int data_start, uint32_t length)
{
    if (length == 0) {
        proto_item_append_text(header_item, CLOSE_TEXT);
        return;
    }

    int code_length, ok;
    const uint32_t code = dissect_dorv_varint(tvb, data_start, &code_length, &ok);
    if (!ok) {
        report_malformed(pinfo, header_item, "Malformed error code varint");
        return;
    }
    proto_tree_add_uint(ext_tree, hf_dorv_finrst_header_error_code, tvb, data_start, code_length, code);
    if (code == 0)
        proto_item_append_text(header_item, CLOSE_TEXT);
    else
        proto_item_append_text(header_item, ", Error Code: %u", code);

    if (static_cast<uint32_t>(code_length) < length)
        proto_tree_add_item(ext_tree, hf_dorv_finrst_header_error_message, tvb, data_start + code_length,
                            static_cast<int>(length) - code_length, ENC_UTF_8);
}

/* Walks the extension header chain that starts at *offset with the given
 * (non-zero) type, listing the types in the Info column.  Returns true with
 * *offset just past the header whose Next Header is 0, or false after one
 * report when a Length, the data's extent or a Next Header is faulty.  Each
 * header takes at least two bytes, so the loop ends within half the
 * datagram's length. */
bool dissect_dorv_extension_headers(tvbuff_t *tvb, packet_info *pinfo, proto_tree *dorv_tree,
                                    int *offset, uint32_t type)
{
    int header_offset = *offset;
    bool first = true;

    for (;;) {
        proto_item *ext_item = proto_tree_add_item(dorv_tree, hf_dorv_extension_header, tvb,
                                                   header_offset, length_to_end(tvb, header_offset), ENC_NA);
        /* The list of types opens with " [" and separates with ", ". */
        const char *separator = first ? " [" : ", ";

        /* Types 1, 2 and DEBUG have a typed item of their own, which then
         * carries the header's texts and reports; any other type shows as
         * the generic extension item with its number. */
        int typed_field = -1;
        const char *info_entry = nullptr;
        switch (type) {
        case DORV_HEADER_HANDSHAKE:
            typed_field = hf_dorv_handshake_header;
            info_entry = "Handshake";
            break;
        case DORV_HEADER_FINRST:
            typed_field = hf_dorv_finrst_header;
            info_entry = "FIN/RST";
            break;
        case DORV_HEADER_DEBUG:
            typed_field = hf_dorv_debug_header;
            info_entry = "DEBUG";
            break;
        }

        proto_item *typed_item = nullptr;
        proto_item *header_item = ext_item;
        if (typed_field != -1) {
            col_append_lstr(pinfo->cinfo, COL_INFO, separator, info_entry, COL_ADD_LSTR_TERMINATOR);
            proto_item_set_hidden(ext_item);
            typed_item = proto_tree_add_item(dorv_tree, typed_field, tvb, header_offset,
                                             length_to_end(tvb, header_offset), ENC_NA);
            header_item = typed_item;
        } else {
            col_append_info_uint(pinfo, separator, type);
            proto_item_set_text(ext_item, "Extension Header (Type: %u)", type);
        }
        proto_tree *ext_tree = proto_item_add_subtree(header_item, ett_dorv);

        int length_length, ok;
        const uint32_t length = dissect_dorv_varint(tvb, header_offset, &length_length, &ok);
        if (!ok) {
            report_malformed(pinfo, header_item, MALFORMED_NEXT_HEADER_TEXT);
            return false;
        }
        proto_tree_add_uint(ext_tree, hf_dorv_extension_header_length, tvb, header_offset, length_length, length);

        const int data_start = header_offset + length_length;
        const int available = tvb_reported_length_remaining(tvb, data_start);
        if (available < 0 || static_cast<uint32_t>(available) < length) {
            expert_add_info_format(pinfo, header_item, &ei_dorv_malformed,
                                   "Expected %d bytes of extension data, but only got %d",
                                   static_cast<int>(length), available);
            return false;
        }
        first = false;

        if (type == DORV_HEADER_HANDSHAKE)
            dissect_dorv_handshake_body(tvb, pinfo, ext_tree, header_item, data_start, length);
        else if (type == DORV_HEADER_FINRST)
            dissect_dorv_finrst_body(tvb, pinfo, ext_tree, header_item, data_start, length);

        proto_item *data_item = proto_tree_add_item(ext_tree, hf_dorv_extension_header_data, tvb, data_start,
                                                    static_cast<int>(length), ENC_NA);
        if (type == DORV_HEADER_HANDSHAKE || type == DORV_HEADER_FINRST)
            proto_item_set_hidden(data_item);

        /* Length alone decides where the data ends, whatever the body read. */
        const int next_offset = data_start + static_cast<int>(length);
        int next_length;
        const uint32_t next_type = dissect_dorv_varint(tvb, next_offset, &next_length, &ok);
        if (!ok) {
            report_malformed(pinfo, header_item, MALFORMED_NEXT_HEADER_TEXT);
            return false;
        }
        proto_tree_add_uint(ext_tree, hf_dorv_extension_header_next_header, tvb, next_offset, next_length,
                            next_type);

        header_offset = next_offset + next_length;
        proto_item_set_end(ext_item, tvb, header_offset);
        if (typed_item)
            proto_item_set_end(typed_item, tvb, header_offset);

        if (next_type == DORV_HEADER_NONE)
            break;
        type = next_type;
    }
    col_append_str(pinfo->cinfo, COL_INFO, "]");
    *offset = header_offset;
    return true;
}

/* Decodes one datagram: base header, extension headers, payload.  A fault
 * ends the decoding after one report, with no payload, data dissector call
 * or tap record; the datagram is claimed either way. */
int dissect_dorv(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    /* Later datagrams of this UDP conversation come straight here.  The
     * binding lasts as long as the capture's conversation table, so later
     * passes over a packet (two-pass reading, the GUI's re-dissection of a
     * selected packet) need not look the conversation up again. */
    if (!PINFO_FD_VISITED(pinfo))
        conversation_set_dissector(find_or_create_conversation(pinfo), dorv_handle);

    col_set_str(pinfo->cinfo, COL_PROTOCOL, "DORV");
    col_clear(pinfo->cinfo, COL_INFO);

    proto_item *dorv_item = proto_tree_add_item(tree, proto_dorv, tvb, 0, length_to_end(tvb, 0), ENC_NA);
    proto_tree *dorv_tree = proto_item_add_subtree(dorv_item, ett_dorv);
    proto_item *base_item = proto_tree_add_item(dorv_tree, hf_dorv_base_header, tvb, 0, length_to_end(tvb, 0),
                                                ENC_NA);
    proto_tree *base_tree = proto_item_add_subtree(base_item, ett_dorv);

    if (tvb_reported_length_remaining(tvb, 0) < 4) {
        report_malformed(pinfo, base_item, "Missing sequence number");
        return tvb_captured_length(tvb);
    }
    const uint32_t seq = tvb_get_uint32(tvb, 0, ENC_BIG_ENDIAN);
    col_append_info_uint(pinfo, "Seq=", seq);
    proto_item_append_text(dorv_item, ", Seq: %u", seq);
    proto_tree_add_uint(base_tree, hf_dorv_base_sequence_number, tvb, 0, 4, seq);

    if (tvb_reported_length_remaining(tvb, 4) < 4) {
        report_malformed(pinfo, base_item, "Missing acknowledgment number");
        return tvb_captured_length(tvb);
    }
    const uint32_t ack = tvb_get_uint32(tvb, 4, ENC_BIG_ENDIAN);
    col_append_info_uint(pinfo, " Ack=", ack);
    proto_item_append_text(dorv_item, ", Ack: %u", ack);
    proto_tree_add_uint(base_tree, hf_dorv_base_acknowledgment_number, tvb, 4, 4, ack);

    int window_length, ok;
    const uint32_t window = dissect_dorv_varint(tvb, 8, &window_length, &ok);
    if (!ok) {
        report_malformed(pinfo, base_item, "Malformed receive window varint");
        return tvb_captured_length(tvb);
    }
    col_append_info_uint(pinfo, " Win=", window);
    proto_item_append_text(dorv_item, ", Win: %u", window);
    proto_tree_add_uint(base_tree, hf_dorv_base_receive_window, tvb, 8, window_length, window);
    int offset = 8 + window_length;

    int next_length;
    const uint32_t next_type = dissect_dorv_varint(tvb, offset, &next_length, &ok);
    if (!ok) {
        report_malformed(pinfo, base_item, "Malformed next header varint");
        return tvb_captured_length(tvb);
    }
    proto_tree_add_uint(base_tree, hf_dorv_base_next_header, tvb, offset, next_length, next_type);
    offset += next_length;
    proto_item_set_end(base_item, tvb, offset);

    if (next_type != DORV_HEADER_NONE && !dissect_dorv_extension_headers(tvb, pinfo, dorv_tree, &offset, next_type))
        return tvb_captured_length(tvb);

    const int payload_length = tvb_reported_length_remaining(tvb, offset);
    col_append_info_uint(pinfo, " Len=", payload_length);
    if (payload_length > 0) {
        proto_tree_add_bytes_format(dorv_tree, hf_dorv_payload, tvb, offset, payload_length, nullptr,
                                    "DORV Payload (%u byte%s)", payload_length,
                                    plurality(payload_length, "", "s"));
        call_data_dissector(tvb_new_subset_remaining(tvb, offset), pinfo, tree);
    }

    if (have_tap_listener(dorv_follow_tap))
        tap_queue_packet(dorv_follow_tap, pinfo, tvb_new_subset_remaining(tvb, offset));

    return tvb_captured_length(tvb);
}

/* The acceptance rule on the decoded base header: a datagram with sequence
 * number 0 and acknowledgment number 0 or 1 must open with a Handshake or a
 * FIN/RST header; a FIN/RST header first is accepted with any numbers; a
 * datagram without extension headers only when both numbers are non-zero. */
constexpr bool dorv_heuristic_accepts(uint32_t seq, uint32_t ack, uint32_t next_type)
{
    if (seq == 0 && ack <= 1)
        return next_type == DORV_HEADER_HANDSHAKE || next_type == DORV_HEADER_FINRST;
    return next_type == DORV_HEADER_FINRST || (seq != 0 && ack != 0 && next_type == DORV_HEADER_NONE);
}

/* Tests the base header alone, reading at most its first 16 bytes and
 * touching nothing until it accepts.  The length test is on the reported
 * length: in a capture cut short, the host's bounds exception passes
 * through (the packet is then marked as cut short). */
bool heur_dissect_dorv(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    if (tvb_reported_length(tvb) < DORV_MIN_LENGTH)
        return false;

    /* Sequence and acknowledgment numbers in one read: this runs on every
     * UDP datagram that nothing else claims. */
    const uint64_t numbers = tvb_get_ntoh64(tvb, 0);
    const uint32_t seq = static_cast<uint32_t>(numbers >> 32);
    const uint32_t ack = static_cast<uint32_t>(numbers);

    int window_length, ok;
    dissect_dorv_varint(tvb, 8, &window_length, &ok);
    if (!ok)
        return false;
    int next_length;
    const uint32_t next_type = dissect_dorv_varint(tvb, 8 + window_length, &next_length, &ok);
    if (!ok || !dorv_heuristic_accepts(seq, ack, next_type))
        return false;

    dissect_dorv(tvb, pinfo, tree, data);
    return true;
}

/* Follow DORV Stream: a DORV conversation is followed as the UDP stream
 * that carries it. */
char *udp_follow_index_filter(unsigned stream, unsigned)
{
    return wmem_strdup_printf(nullptr, "udp.stream eq %u", stream);
}

char *udp_follow_conv_filter(epan_dissect_t *, packet_info *pinfo, unsigned *stream, unsigned *)
{
    conversation_t *conversation = find_conversation_strat(pinfo, CONVERSATION_UDP, 0);
    const bool same_ip_version = (pinfo->net_src.type == AT_IPv4 && pinfo->net_dst.type == AT_IPv4) ||
                                 (pinfo->net_src.type == AT_IPv6 && pinfo->net_dst.type == AT_IPv6);
    if (!same_ip_version || pinfo->ptype != PT_UDP || conversation == nullptr)
        return nullptr;

    const struct udp_analysis *udpd = get_udp_conversation_data(conversation, pinfo);
    if (udpd == nullptr)
        return nullptr;

    *stream = udpd->stream;
    return udp_follow_index_filter(udpd->stream, 0);
}

char *udp_follow_address_filter(address *src_addr, address *dst_addr, int src_port, int dst_port)
{
    const char *ip_version = src_addr->type == AT_IPv6 ? "v6" : "";
    char src_addr_str[WS_INET6_ADDRSTRLEN];
    char dst_addr_str[WS_INET6_ADDRSTRLEN];

    address_to_str_buf(src_addr, src_addr_str, sizeof src_addr_str);
    address_to_str_buf(dst_addr, dst_addr_str, sizeof dst_addr_str);

    return wmem_strdup_printf(nullptr,
                              "((ip%s.src eq %s and udp.srcport eq %d) and (ip%s.dst eq %s and udp.dstport eq %d))"
                              " or ((ip%s.src eq %s and udp.srcport eq %d) and (ip%s.dst eq %s and udp.dstport eq %d))",
                              ip_version, src_addr_str, src_port, ip_version, dst_addr_str, dst_port,
                              ip_version, dst_addr_str, dst_port, ip_version, src_addr_str, src_port);
}

} // namespace

void proto_register_dorv(void)
{
    static const value_string header_type_names[] = {
        { DORV_HEADER_NONE,      "No additional Header" },
        { DORV_HEADER_HANDSHAKE, "Handshake Header" },
        { DORV_HEADER_FINRST,    "FIN/RST Header" },
        { DORV_HEADER_DEBUG,     "DEBUG" },
        { 0, nullptr }
    };

    static const value_string error_code_names[] = {
        { 0, "Ordinary shutdown" },
        { 1, "Unknown reason" },
        { 2, "Invalid received packet" },
        { 3, "Unwilling to establish a connection" },
        { 0, nullptr }
    };

    static hf_register_info hf[] = {
        { &hf_dorv_base_header,
          { "Base Header", "dorv.base", FT_NONE, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_base_sequence_number,
          { "Sequence Number", "dorv.seq", FT_UINT32, BASE_DEC, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_base_acknowledgment_number,
          { "Acknowledgment Number", "dorv.ack", FT_UINT32, BASE_DEC, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_base_receive_window,
          { "Receive Window", "dorv.window", FT_UINT32, BASE_DEC, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_base_next_header,
          { "Next Header", "dorv.next_header", FT_UINT32, BASE_DEC, VALS(header_type_names), 0, nullptr,
            HFILL } },
        { &hf_dorv_handshake_header,
          { "Handshake Header", "dorv.handshake", FT_NONE, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_handshake_header_supported_header,
          { "Supported Header", "dorv.handshake.supported_header", FT_UINT32, BASE_DEC,
            VALS(header_type_names), 0, nullptr, HFILL } },
        { &hf_dorv_finrst_header,
          { "FIN/RST Header", "dorv.finrst", FT_NONE, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_finrst_header_error_code,
          { "Error Code", "dorv.finrst.code", FT_UINT32, BASE_DEC, VALS(error_code_names), 0, nullptr,
            HFILL } },
        { &hf_dorv_finrst_header_error_message,
          { "Error Message", "dorv.finrst.msg", FT_STRING, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_debug_header,
          { "DEBUG", "dorv.debug", FT_NONE, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_extension_header_length,
          { "Length", "dorv.ext.length", FT_UINT32, BASE_DEC, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_extension_header,
          { "Extension Header", "dorv.ext", FT_NONE, BASE_NONE, nullptr, 0, nullptr, HFILL } },
        { &hf_dorv_extension_header_data,
          { "Extension-Specific Data", "dorv.ext.data", FT_BYTES, BASE_ALLOW_ZERO, nullptr, 0, nullptr,
            HFILL } },
        { &hf_dorv_extension_header_next_header,
          { "Next Header", "dorv.ext.next_header", FT_UINT32, BASE_DEC, VALS(header_type_names), 0, nullptr,
            HFILL } },
        { &hf_dorv_payload,
          { "Payload", "dorv.payload", FT_BYTES, BASE_NONE, nullptr, 0, nullptr, HFILL } },
    };

    static int *ett[] = {
        &ett_dorv,
    };

    static ei_register_info ei[] = {
        { &ei_dorv_malformed,
          { "dorv.malformed", PI_MALFORMED, PI_ERROR, "Malformed DORV packet", EXPFILL } },
    };

    proto_dorv = proto_register_protocol("Velkomar Transport Protocol", "DORV", "dorv");
    proto_register_field_array(proto_dorv, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_register_field_array(expert_register_protocol(proto_dorv), ei, array_length(ei));
    dorv_handle = register_dissector_with_description("dorv", "DORV", dissect_dorv, proto_dorv);
    dorv_follow_tap = register_tap(DORV_FOLLOW_TAP_NAME);
    register_follow_stream(proto_dorv, DORV_FOLLOW_TAP_NAME, udp_follow_conv_filter, udp_follow_index_filter,
                           udp_follow_address_filter, udp_port_to_display, follow_tvb_tap_listener,
                           get_udp_stream_count, nullptr);
}

void proto_reg_handoff_dorv(void)
{
    heur_dissector_add("udp", heur_dissect_dorv, "DORV over UDP", "dorv_udp", proto_dorv, HEURISTIC_ENABLE);
    dissector_add_for_decode_as("udp.port", dorv_handle);
}
