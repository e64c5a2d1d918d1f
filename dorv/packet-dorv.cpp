/* packet-dorv.cpp
 * Routines for the Velkomar Transport Protocol (DORV) dissection.
 *
 * DORV is a small connection-oriented transport carried one datagram per UDP
 * datagram: a base header (32-bit sequence and acknowledgment numbers, a
 * receive window and a next-header type as variable-length integers), a chain
 * of extension headers (Handshake, FIN/RST, DEBUG or any other type, each a
 * length, its data and the type of the next header) and an opaque payload.
 *
 * The reads, the tree calls, the two texts handed over once and the
 * conversation binding go through fast-path.h, which decides where the
 * host's own calls can be skipped or replaced; this file says what is
 * decoded, shown and reported.
 *
 * Nothing here throws, and nothing catches: a byte that lies within the
 * reported length but was not captured raises the host's bounds exception,
 * which the host handles (the one exception frame, around the headers, only
 * hands over the texts written so far and throws the exception on).  No
 * object with a destructor lives in any frame below, since those exceptions
 * are longjmps.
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

#include <string_view>

#include "fast-path.h"

/* The two routines that plugin.cpp hands to the host. */
void proto_register_dorv(void);
void proto_reg_handoff_dorv(void);

/* Declared in fast-path.h; set at registration from DORV_NO_SHORTCUTS. */
bool dorv_shortcuts = true;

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

/* The texts of a datagram handed over once (fast-path.h); the protocol
 * item's is at most this long. */
using dorv_texts = datagram_texts<sizeof ", Seq: 4294967295, Ack: 4294967295, Win: 1073741823">;

/* The varint of n bytes at offset through the host's accessors: the whole
 * varint read big-endian, less its two length bits. */
uint32_t read_varint_through_host(tvbuff_t *tvb, int offset, int n)
{
    switch (n) {
    case 1:  return tvb_get_uint8(tvb, offset);
    case 2:  return tvb_get_ntohs(tvb, offset) & 0x3FFF;
    case 3:  return tvb_get_ntoh24(tvb, offset) & 0x3FFFFF;
    default: return tvb_get_ntohl(tvb, offset) & 0x3FFFFFFF;
    }
}

/* The varint at offset: 1 to 4 bytes, its length less one in the top two
 * bits.  Bounded by the datagram as sent (the reported length) alone; on
 * failure *ok is 0, the result 0 and *length untouched. */
inline uint32_t dissect_dorv_varint(const dorv_datagram &d, int offset, int *length, int *ok)
{
    *ok = 0;
    const int remaining = remaining_length(d, offset);
    if (remaining <= 0)
        return 0;

    const uint8_t first = d.bytes ? d.bytes[offset] : tvb_get_uint8(d.tvb, offset);
    const int n = (first >> 6) + 1;
    if (remaining < n)
        return 0;

    *length = n;
    *ok = 1;
    if (!d.bytes)
        return read_varint_through_host(d.tvb, offset, n);
    const uint8_t *p = d.bytes + offset;
    uint32_t value = first & 0x3F;
    for (int i = 1; i < n; i++)
        value = value << 8 | p[i];
    return value;
}

/* The one report of a fault, on the item of the structure that failed. */
void report_malformed(const dorv_datagram &d, packet_info *pinfo, proto_item *item, const char *text)
{
    if (!d.quoted)
        expert_add_info_format(pinfo, item, &ei_dorv_malformed, "%s", text);
}

/* Handshake data: a list of supported header types, one varint each.  An
 * entry is bounded by the data only in where it starts; it is read whole as
 * far as the datagram holds it.  An unreadable entry is reported and ends the
 * list, but not the datagram. */
void dissect_dorv_handshake_body(const dorv_datagram &d, packet_info *pinfo, proto_tree *ext_tree,
                                 proto_item *header_item, int data_start, uint32_t length)
{
    append_text(d, header_item, ", Supported Headers: [");
    if (length > 0) {
        int entry_offset = data_start;
        do {
            int entry_length, ok;
            const uint32_t entry = dissect_dorv_varint(d, entry_offset, &entry_length, &ok);
            if (!ok) {
                report_malformed(d, pinfo, header_item, "Malformed supported header varint");
                append_text(d, header_item, "?");
                break;
            }
            add_uint(d, ext_tree, hf_dorv_handshake_header_supported_header, entry_offset, entry_length, entry);
            append_uint(d, header_item, entry_offset == data_start ? "" : ", ", entry);
            entry_offset += entry_length;
        } while (static_cast<uint32_t>(entry_offset - data_start) < length);
    }
    append_text(d, header_item, "]");
}

/* FIN/RST data: nothing (an ordinary close), or an error code varint and,
 * when the data is longer than that varint, a UTF-8 error message.  An
 * unreadable code is reported but does not end the datagram. */
void dissect_dorv_finrst_body(const dorv_datagram &d, packet_info *pinfo, proto_tree *ext_tree,
                              proto_item *header_item, int data_start, uint32_t length)
{
    if (length == 0) {
        append_text(d, header_item, CLOSE_TEXT);
        return;
    }

    int code_length, ok;
    const uint32_t code = dissect_dorv_varint(d, data_start, &code_length, &ok);
    if (!ok) {
        report_malformed(d, pinfo, header_item, "Malformed error code varint");
        return;
    }
    add_uint(d, ext_tree, hf_dorv_finrst_header_error_code, data_start, code_length, code);
    if (code == 0)
        append_text(d, header_item, CLOSE_TEXT);
    else
        append_uint(d, header_item, ", Error Code: ", code);

    if (static_cast<uint32_t>(code_length) < length)
        add_item(d, ext_tree, hf_dorv_finrst_header_error_message, data_start + code_length,
                 static_cast<int>(length) - code_length, ENC_UTF_8);
}

/* A typed header's data decoded into ext_tree and the header item's text.
 * It may fail only by running out of bytes, which inside an ICMP error is
 * the quote's end and not reported.  It reads and adds through the view and
 * the wrappers of fast-path.h alone, which skip the host only where that
 * changes nothing. */
using header_body_routine = void (*)(const dorv_datagram &d, packet_info *pinfo, proto_tree *ext_tree,
                                     proto_item *header_item, int data_start, uint32_t length);

/* A header type that has an item of its own.  Every other type is shown as
 * the generic extension item "Extension Header (Type: N)" with its data as
 * opaque bytes. */
struct typed_header {
    uint32_t type;
    int *field;                   /* the typed header item */
    std::string_view info_name;   /* its entry in the Info column's list of types */
    header_body_routine body;     /* decodes its data; null: the data is opaque */
    /* Hides the Extension-Specific Data item: the body shows the data
     * decoded, so its bytes would only say the same again (true for a body
     * that decodes all of its data).  Hidden, the item still matches
     * "dorv.ext.data". */
    bool data_hidden;
};

constexpr typed_header typed_headers[] = {
    { DORV_HEADER_HANDSHAKE, &hf_dorv_handshake_header, "Handshake", dissect_dorv_handshake_body, true },
    { DORV_HEADER_FINRST, &hf_dorv_finrst_header, "FIN/RST", dissect_dorv_finrst_body, true },
    { DORV_HEADER_DEBUG, &hf_dorv_debug_header, "DEBUG", nullptr, false },
};

const typed_header *find_typed_header(uint32_t type)
{
    for (const typed_header &row : typed_headers) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

/* Walks the extension header chain that starts at *offset with the given
 * (non-zero) type, listing the types in the Info column.  Returns true with
 * *offset just past the header whose Next Header is 0, or false after one
 * report when a Length, the data's extent or a Next Header is faulty.  Each
 * header takes at least two bytes, so the loop ends within half the
 * datagram's length. */
bool dissect_dorv_extension_headers(const dorv_datagram &d, packet_info *pinfo, dorv_texts *texts,
                                    proto_tree *dorv_tree, int *offset, uint32_t type)
{
    int header_offset = *offset;
    bool first = true;

    /* The list opens before the first item, so that it stands in the Info
     * column also when adding that item throws. */
    if (texts->info_wanted)
        texts->info.append(" [");

    for (;;) {
        proto_item *ext_item = add_item(d, dorv_tree, hf_dorv_extension_header, header_offset,
                                        length_to_end(d, header_offset), ENC_NA);
        if (texts->info_wanted && !first)
            texts->info.append(", ");

        /* A typed header's own item carries the header's texts and reports;
         * the generic one stays, hidden, so that "dorv.ext" matches every
         * extension header. */
        const typed_header *typed = find_typed_header(type);
        proto_item *typed_item = nullptr;
        proto_item *header_item = ext_item;
        if (typed) {
            if (texts->info_wanted)
                texts->info.append(typed->info_name.data(), typed->info_name.size());
            set_hidden(d, ext_item);
            typed_item = add_item(d, dorv_tree, *typed->field, header_offset, length_to_end(d, header_offset),
                                  ENC_NA);
            header_item = typed_item;
        } else {
            if (texts->info_wanted)
                texts->info.append(type);
            if (d.tree_calls)
                proto_item_set_text(ext_item, "Extension Header (Type: %u)", type);
        }
        proto_tree *ext_tree = add_subtree(d, header_item, ett_dorv);

        /* An unreadable Length gets the Next Header's text: the text this
         * dissector has always reported there, which users and their tools
         * filter on. */
        int length_length, ok;
        const uint32_t length = dissect_dorv_varint(d, header_offset, &length_length, &ok);
        if (!ok) {
            report_malformed(d, pinfo, header_item, MALFORMED_NEXT_HEADER_TEXT);
            return false;
        }
        add_uint(d, ext_tree, hf_dorv_extension_header_length, header_offset, length_length, length);

        const int data_start = header_offset + length_length;
        const int available = remaining_length(d, data_start);
        if (available < 0 || static_cast<uint32_t>(available) < length) {
            if (!d.quoted)
                expert_add_info_format(pinfo, header_item, &ei_dorv_malformed,
                                       "Expected %u bytes of extension data, but only got %d", length, available);
            return false;
        }
        first = false;

        if (typed && typed->body)
            typed->body(d, pinfo, ext_tree, header_item, data_start, length);

        proto_item *data_item = add_item(d, ext_tree, hf_dorv_extension_header_data, data_start,
                                         static_cast<int>(length), ENC_NA);
        if (typed && typed->data_hidden)
            set_hidden(d, data_item);

        /* Length alone decides where the data ends, whatever the body read. */
        const int next_offset = data_start + static_cast<int>(length);
        int next_length;
        const uint32_t next_type = dissect_dorv_varint(d, next_offset, &next_length, &ok);
        if (!ok) {
            report_malformed(d, pinfo, header_item, MALFORMED_NEXT_HEADER_TEXT);
            return false;
        }
        add_uint(d, ext_tree, hf_dorv_extension_header_next_header, next_offset, next_length, next_type);

        header_offset = next_offset + next_length;
        set_end(d, ext_item, header_offset);
        if (typed_item)
            set_end(d, typed_item, header_offset);

        if (next_type == DORV_HEADER_NONE)
            break;
        type = next_type;
    }
    if (texts->info_wanted)
        texts->info.append("]");
    *offset = header_offset;
    return true;
}

/* A base header value shown in the Info column ("Seq=1") and in the
 * protocol item's text (", Seq: 1"), with the field that shows it in the
 * base header and, for the two 32-bit numbers, where it lies and the report
 * when the datagram ends before it. */
struct base_value {
    std::string_view info_prefix;
    std::string_view item_prefix;
    int *field;
    int offset;
    const char *missing_text;
};

constexpr base_value sequence_number = { "Seq=", ", Seq: ", &hf_dorv_base_sequence_number, 0,
                                         "Missing sequence number" };
constexpr base_value acknowledgment_number = { " Ack=", ", Ack: ", &hf_dorv_base_acknowledgment_number, 4,
                                               "Missing acknowledgment number" };
constexpr base_value receive_window = { " Win=", ", Win: ", &hf_dorv_base_receive_window, 8, nullptr };

inline void show_base_value(dorv_texts *texts, const base_value &v, uint32_t value)
{
    if (texts->info_wanted) {
        texts->info.append(v.info_prefix.data(), v.info_prefix.size());
        texts->info.append(value);
    }
    if (texts->protocol_item) {
        texts->item.append(v.item_prefix.data(), v.item_prefix.size());
        texts->item.append(value);
    }
}

/* The sequence or acknowledgment number: read, shown, added to the base
 * header.  False after the report when fewer than 4 bytes are left. */
inline bool dissect_dorv_base_number(const dorv_datagram &d, packet_info *pinfo, dorv_texts *texts,
                              proto_tree *base_tree, proto_item *base_item, const base_value &v, uint32_t *value)
{
    if (remaining_length(d, v.offset) < 4) {
        report_malformed(d, pinfo, base_item, v.missing_text);
        return false;
    }
    *value = read_uint32(d, v.offset);
    show_base_value(texts, v, *value);
    add_uint(d, base_tree, *v.field, v.offset, 4, *value);
    return true;
}

/* The base header, the extension chain and the payload item, up to the
 * payload's " Len=" in the Info column.  Returns the payload's offset, or -1
 * after the report of a fault that ends the decoding. */
int dissect_dorv_items(const dorv_datagram &d, dorv_texts *texts, packet_info *pinfo, proto_tree *tree)
{
    proto_item *dorv_item = add_item(d, tree, proto_dorv, 0, length_to_end(d, 0), ENC_NA);
    /* Below the protocol item the host may fake every item. */
    const dorv_datagram b = below_protocol_item(d, dorv_item, &texts->counted, &texts->headers);
    texts->faked_under = b.faked_under;
    /* Built also in a tree that is not visible: "-T fields -e dorv" prints it. */
    texts->protocol_item = b.faked_under ? nullptr : dorv_item;
    proto_tree *dorv_tree = add_subtree(b, dorv_item, ett_dorv);
    proto_item *base_item = add_item(b, dorv_tree, hf_dorv_base_header, 0, length_to_end(b, 0), ENC_NA);
    proto_tree *base_tree = add_subtree(b, base_item, ett_dorv);

    uint32_t seq, ack;
    if (!dissect_dorv_base_number(b, pinfo, texts, base_tree, base_item, sequence_number, &seq) ||
        !dissect_dorv_base_number(b, pinfo, texts, base_tree, base_item, acknowledgment_number, &ack))
        return -1;

    int window_length, ok;
    const uint32_t window = dissect_dorv_varint(b, 8, &window_length, &ok);
    if (!ok) {
        report_malformed(b, pinfo, base_item, "Malformed receive window varint");
        return -1;
    }
    show_base_value(texts, receive_window, window);
    add_uint(b, base_tree, hf_dorv_base_receive_window, 8, window_length, window);
    int offset = 8 + window_length;

    int next_length;
    const uint32_t next_type = dissect_dorv_varint(b, offset, &next_length, &ok);
    if (!ok) {
        report_malformed(b, pinfo, base_item, "Malformed next header varint");
        return -1;
    }
    add_uint(b, base_tree, hf_dorv_base_next_header, offset, next_length, next_type);
    offset += next_length;
    set_end(b, base_item, offset);

    if (next_type != DORV_HEADER_NONE &&
        !dissect_dorv_extension_headers(b, pinfo, texts, dorv_tree, &offset, next_type))
        return -1;

    const int payload_length = remaining_length(b, offset);
    if (texts->info_wanted) {
        texts->info.append(" Len=");
        texts->info.append(static_cast<uint32_t>(payload_length));
    }
    if (payload_length > 0 && !skip_item(b))
        proto_tree_add_bytes_format(dorv_tree, hf_dorv_payload, b.tvb, offset, payload_length, nullptr,
                                    "DORV Payload (%u byte%s)", payload_length, plurality(payload_length, "", "s"));
    return offset;
}

/* Decodes one datagram: base header, extension headers, payload.  A fault
 * ends the decoding after one report, with no payload, data dissector call
 * or tap record; the datagram is claimed either way.  through_heuristic:
 * the heuristic accepted it (else the host called dorv_handle). */
int dissect_dorv_datagram(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, bool through_heuristic)
{
    const dorv_datagram d = make_dorv_datagram(tvb, pinfo, tree);

    /* Later datagrams of the conversation come straight here, in every pass.
     * A copy quoted in an error binds nothing, as UDP keeps nothing of it. */
    if (!d.quoted && !PINFO_FD_VISITED(pinfo))
        bind_conversation(pinfo, dorv_handle, through_heuristic);

    col_set_str(pinfo->cinfo, COL_PROTOCOL, "DORV");

    dorv_texts texts;
    texts.start(pinfo);
    const int payload_offset = decode_with_texts(d, &texts, dissect_dorv_items, pinfo, tree);
    if (payload_offset < 0)
        return captured_length(d);

    if (remaining_length(d, payload_offset) > 0)
        call_data_dissector(tvb_new_subset_remaining(tvb, payload_offset), pinfo, tree);

    /* A quoted copy repeats bytes of the stream, and is not part of it. */
    if (!d.quoted && have_tap_listener(dorv_follow_tap))
        tap_queue_packet(dorv_follow_tap, pinfo, tvb_new_subset_remaining(tvb, payload_offset));

    return captured_length(d);
}

int dissect_dorv(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    return dissect_dorv_datagram(tvb, pinfo, tree, false);
}

/* The acceptance rule on the decoded base header, after the shapes that DORV
 * peers send: a connection opens with a Handshake (or is refused with a
 * FIN/RST) before any number has run, so sequence number 0 and
 * acknowledgment number 0 or 1 must come with one of those two; a FIN/RST
 * can end a connection at any point, so it is accepted with any numbers;
 * data flows only once both numbers run, so a datagram without extension
 * headers needs both non-zero.  Every other first header (a Handshake later
 * on, DEBUG, unknown types) is left out: each shape it admits would let
 * more random UDP payloads pass, and every datagram accepted binds its
 * conversation. */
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
bool heur_dissect_dorv(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    if (tvb_reported_length(tvb) < DORV_MIN_LENGTH)
        return false;

    const dorv_datagram d = make_dorv_datagram(tvb, pinfo, tree);
    uint32_t seq, ack;
    read_two_uint32(d, 0, &seq, &ack);

    int window_length, ok;
    dissect_dorv_varint(d, 8, &window_length, &ok);
    if (!ok)
        return false;
    int next_length;
    const uint32_t next_type = dissect_dorv_varint(d, 8 + window_length, &next_length, &ok);
    if (!ok || !dorv_heuristic_accepts(seq, ack, next_type))
        return false;

    dissect_dorv_datagram(tvb, pinfo, tree, true);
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

    /* Off where DORV_NO_SHORTCUTS is set to anything but "" or "0". */
    const char *no_shortcuts = g_getenv("DORV_NO_SHORTCUTS");
    dorv_shortcuts = no_shortcuts == nullptr || no_shortcuts[0] == '\0' || strcmp(no_shortcuts, "0") == 0;

    proto_dorv = proto_register_protocol("Velkomar Transport Protocol", "DORV", "dorv");
    proto_register_field_array(proto_dorv, hf, array_length(hf));
    note_dorv_fields(hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    expert_register_field_array(expert_register_protocol(proto_dorv), ei, array_length(ei));
    dorv_handle = register_dissector_with_description("dorv", "DORV", dissect_dorv, proto_dorv);
    dorv_follow_tap = register_tap(DORV_FOLLOW_TAP_NAME);
    register_init_routine(forget_conversations);
    register_cleanup_routine(forget_conversations);
    register_follow_stream(proto_dorv, DORV_FOLLOW_TAP_NAME, udp_follow_conv_filter, udp_follow_index_filter,
                           udp_follow_address_filter, udp_port_to_display, follow_tvb_tap_listener,
                           get_udp_stream_count, nullptr);
}

void proto_reg_handoff_dorv(void)
{
    udp_protocol = proto_get_id_by_filter_name("udp");
    heur_dissector_add("udp", heur_dissect_dorv, "DORV over UDP", "dorv_udp", proto_dorv, HEURISTIC_ENABLE);
    dissector_add_for_decode_as("udp.port", dorv_handle);
}
