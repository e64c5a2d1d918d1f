/* fast-path.h
 * How the DORV dissector reads a datagram and talks to the host cheaply:
 * one view of a datagram captured whole, tree calls skipped where they could
 * do nothing, texts built here and handed over in one call, and bound
 * conversations taken without the host's lookup.  Each shortcut gives the
 * same output as the host's own calls; DORV_NO_SHORTCUTS turns them all off
 * for the checks that compare both ways.
 *
 * A shortcut that rests on what Wireshark 4.4 does inside says so with
 * [host: ROW], a row of the table "What each shortcut takes from the host"
 * in docs/MAINTAINING.md: what the host does there, where in its source,
 * and which check holds it.
 *
 * Included by packet-dorv.cpp alone: everything here but dorv_shortcuts has
 * internal linkage.  Nothing here throws or catches, and no object with a
 * destructor lives in a frame that a host exception (a longjmp) can cross.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef DORV_FAST_PATH_H
#define DORV_FAST_PATH_H

#include <epan/packet.h>
#include <epan/conversation.h>
#include <epan/exceptions.h>
#include <epan/prefs.h>
#include <epan/dissectors/packet-udp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

/* The shortcuts on (the default) or off (DORV_NO_SHORTCUTS, read at
 * registration; the fuzz harness flips it per input).  Defined in
 * packet-dorv.cpp, hidden from the module's exports. */
extern bool dorv_shortcuts;

namespace {

/* --- texts built here ------------------------------------------------------- */

constexpr char decimal_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t power_of_ten(unsigned n)
{
    return n ? 10 * power_of_ten(n - 1) : 1;
}

/* The digits of value, which has exactly `digits` of them, written at p
 * without a division (James Edward Anhalt III's method): t holds value over
 * 10^(digits - 2) in 32.32 fixed point, rounded up just enough that its
 * fraction carries every later digit, so its integer part is the first two
 * digits and each multiplication of the fraction by 100 brings up the next
 * two.  Compared with %u for every 32-bit value when it was written; the
 * checks that compare both ways hold it at the edges of every digit count. */
template <unsigned digits>
inline void write_digits(char *p, uint32_t value)
{
    if constexpr (digits == 1) {
        *p = char('0' + value);
    } else if constexpr (digits == 2) {
        memcpy(p, decimal_pairs + 2 * value, 2);
    } else {
        constexpr unsigned n = digits - 2;
        constexpr unsigned shift = n / 5 * n * 53 / 16;
        constexpr uint64_t scale = (uint64_t(1) << (32 + shift)) / power_of_ten(n) + 1 + n / 6 - n / 8;
        uint64_t t = (scale * value >> shift) + n / 6 * 4;
        memcpy(p, decimal_pairs + 2 * (t >> 32), 2);
        unsigned i = 2;
#pragma GCC unroll 4
        for (; i + 2 <= digits; i += 2) {
            t = uint64_t(100) * uint32_t(t);
            memcpy(p + i, decimal_pairs + 2 * (t >> 32), 2);
        }
        if (i < digits)
            p[i] = char('0' + (uint64_t(10) * uint32_t(t) >> 32));
    }
}

/* value in decimal at p (room for 10 characters), as %u prints it; returns
 * the number of digits. */
inline size_t write_decimal(char *p, uint32_t value)
{
    if (value < 100) {
        if (value < 10)
            return write_digits<1>(p, value), 1;
        return write_digits<2>(p, value), 2;
    }
    if (value < 1000000) {
        if (value < 10000) {
            if (value < 1000)
                return write_digits<3>(p, value), 3;
            return write_digits<4>(p, value), 4;
        }
        if (value < 100000)
            return write_digits<5>(p, value), 5;
        return write_digits<6>(p, value), 6;
    }
    if (value < 100000000) {
        if (value < 10000000)
            return write_digits<7>(p, value), 7;
        return write_digits<8>(p, value), 8;
    }
    if (value < 1000000000)
        return write_digits<9>(p, value), 9;
    return write_digits<10>(p, value), 10;
}

/* A text built here and handed to the host in one call: each host append
 * copies and re-measures the whole text.  Like the host's buffers it keeps
 * at most capacity - 1 characters. */
template <size_t capacity>
struct text_buffer {
    char text[capacity];
    size_t length;

    void clear() { length = 0; }

    void append(const char *piece, size_t piece_length)
    {
        if (length + piece_length < capacity) {
            memcpy(text + length, piece, piece_length);
            length += piece_length;
            return;
        }
        const size_t room = capacity - 1 - length;
        const size_t n = piece_length < room ? piece_length : room;
        memcpy(text + length, piece, n);
        length += n;
    }

    /* A constant piece: a copy of known size while it fits. */
    template <size_t size>
    void append(const char (&piece)[size])
    {
        if (length + size <= capacity) {
            memcpy(text + length, piece, size - 1);
            length += size - 1;
        } else {
            append(piece, size - 1);
        }
    }

    /* value in decimal, as %u prints it */
    void append(uint32_t value)
    {
        if (length + 10 < capacity) {
            length += write_decimal(text + length, value);
            return;
        }
        char digits[10];
        append(digits, write_decimal(digits, value));
    }
};

/* What the dissector appends to one item's text (a typed header's), handed
 * to the host in one proto_item_append_text when another item's text
 * begins or the decoding ends.  [host: item texts once] The host appends
 * a piece only while the label has more than 4 characters to spare, and
 * marks a label that overflows as truncated, so one call gives what the
 * pieces would give only while the whole text fits with that spare: the
 * pieces that would pass that point go to the host one by one. */
struct item_text {
    proto_item *item;
    /* characters that may be gathered here: the label's spare, less 4 */
    size_t room;
    /* past the room: this item's pieces go straight to the host */
    bool direct;
    text_buffer<ITEM_LABEL_LENGTH> text;

    void start(proto_item *to)
    {
        item = to;
        text.clear();
        const field_info *fi = to ? PITEM_FINFO(to) : nullptr;
        /* The label before the first append: set, or the name alone of a
         * field without a value; for any other, the host's pieces. */
        size_t label = ITEM_LABEL_LENGTH;
        if (fi && fi->rep)
            label = strlen(fi->rep->representation);
        else if (fi && fi->hfinfo->type == FT_NONE)
            label = strlen(fi->hfinfo->name);
        direct = label + 5 > ITEM_LABEL_LENGTH;
        room = direct ? 0 : ITEM_LABEL_LENGTH - 5 - label;
    }

    void hand_over()
    {
        if (item && text.length) {
            text.text[text.length] = '\0';
            proto_item_append_text(item, "%s", text.text);
        }
        item = nullptr;
        text.clear();
    }

    /* Whether a piece of n more characters for to is gathered here; false:
     * the caller hands it to the host itself. */
    bool gathers(proto_item *to, size_t n)
    {
        if (to == nullptr)
            return false;
        if (to != item) {
            hand_over();
            start(to);
        }
        if (!direct && text.length + n <= room)
            return true;
        hand_over();
        item = to;
        direct = true;
        return false;
    }
};

/* --- the datagram ---------------------------------------------------------- */

/* DORV's fields below its protocol item, as registered, and whether a
 * filter or an output references one now: the host then adds it for real
 * also where the tree is not visible.  [host: referenced fields] The host
 * keeps each field's reference in the registered record itself, so this
 * reads one word per field. */
const hf_register_info *dorv_fields;
size_t dorv_field_count;

void note_dorv_fields(const hf_register_info *hf, size_t count)
{
    dorv_fields = hf;
    dorv_field_count = count;
}

bool dorv_fields_referenced()
{
    /* DIRECT and PRINT are the two references with bit 1 set. */
    static_assert(HF_REF_TYPE_DIRECT == 2 && HF_REF_TYPE_PRINT == 3 && HF_REF_TYPE_INDIRECT == 1 &&
                  HF_REF_TYPE_NONE == 0);
    unsigned refs = 0;
    for (size_t i = 0; i < dorv_field_count; i++)
        refs |= dorv_fields[i].hfinfo.ref_type;
    return refs & 2;
}

/* The datagram being decoded, as the reads and tree calls below see it. */
struct dorv_datagram {
    tvbuff_t *tvb;
    /* its length as sent (reported), against which every bound is tested */
    int length;
    /* all its bytes when the capture holds them all, else null: then no
     * read can throw, and one pointer replaces the bounds-checked accessors */
    const uint8_t *bytes;
    /* false without a tree for a datagram captured whole: the host's tree
     * calls would add nothing and cannot throw.  [host: no tree] With a
     * capture cut short, proto_tree_add_item tests bounds even without a
     * tree, so the calls stay. */
    bool tree_calls;
    /* captured whole, in a tree built but not visible, no field of DORV's
     * referenced: below its hidden protocol item the host only counts
     * DORV's items (below_protocol_item) */
    bool may_fake;
    /* below the protocol item where the host would fake every item and none
     * can pass its limit: that item (tree_calls false); else null */
    proto_item *faked_under;
    /* there, the count of items not added, which joins the host's when the
     * decoding ends (flush_texts); else null */
    unsigned *counted;
    /* whether the calls that change an item that is there (its end, its
     * subtree) are made: tree_calls, or faked_under set */
    bool item_calls;
    /* whether a host call can throw while it is decoded: a read past the
     * captured bytes, or the host's item or depth limit (within_tree_limits) */
    bool may_throw;
    /* a copy quoted inside an ICMP error: running out of bytes there is the
     * quote's end, not a fault, and is not reported */
    bool quoted;
    /* where the texts of header items are gathered (null: the host's own
     * appends, as without the shortcuts) */
    item_text *header_texts;
};

/* Whether every item DORV can add for a datagram of length bytes stays
 * within gui.max_tree_items and gui.max_tree_depth.  [host: tree limits]
 * A datagram makes at most 16 + 8 per byte (the protocol item, the base
 * header's five, the payload's, a report's; an extension header of D bytes
 * of data takes 2 + D bytes and makes at most 5 items, D entries or 2
 * fields, and a report), at most 4 levels below tree. */
bool within_tree_limits(proto_tree *tree, int length)
{
    const uint64_t items = uint64_t(PTREE_DATA(tree)->count) + 16 + 8 * uint64_t(length);
    if (items > prefs.gui_max_tree_items)
        return false;
    unsigned depth = 0;
    for (proto_node *node = tree; node != nullptr; node = node->parent)
        depth++;
    return depth + 6 <= prefs.gui_max_tree_depth;
}

inline dorv_datagram make_dorv_datagram(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree)
{
    dorv_datagram d;
    d.tvb = tvb;
    d.quoted = pinfo->flags.in_error_pkt;
    d.length = static_cast<int>(tvb_reported_length(tvb));
    const bool view = dorv_shortcuts && d.length > 0 && static_cast<int>(tvb_captured_length(tvb)) == d.length;
    d.bytes = view ? tvb_get_ptr(tvb, 0, d.length) : nullptr;
    d.tree_calls = tree != nullptr || !view;
    d.may_fake = view && tree != nullptr && !PTREE_DATA(tree)->visible && !dorv_fields_referenced();
    d.faked_under = nullptr;
    d.counted = nullptr;
    d.item_calls = d.tree_calls;
    d.may_throw = !view || (tree != nullptr && !within_tree_limits(tree, d.length));
    d.header_texts = nullptr;
    return d;
}

/* tvb_captured_length: the whole datagram where it is in view. */
int captured_length(const dorv_datagram &d)
{
    return d.bytes ? d.length : static_cast<int>(tvb_captured_length(d.tvb));
}

/* Bytes from offset to the end as sent.  The callers never pass the end,
 * where tvb_reported_length_remaining would give -1 and this less; they
 * treat both as "none". */
int remaining_length(const dorv_datagram &d, int offset)
{
    return d.length - offset;
}

/* The 32-bit big-endian number at offset, which the caller has tested to lie
 * within the datagram. */
inline uint32_t read_uint32(const dorv_datagram &d, int offset)
{
    if (!d.bytes)
        return tvb_get_uint32(d.tvb, offset, ENC_BIG_ENDIAN);
    const uint8_t *p = d.bytes + offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/* The numbers at offset and offset + 4.  Through the host, one read of all
 * eight bytes: one bounds test, which in a capture cut short throws where
 * two reads of four would. */
inline void read_two_uint32(const dorv_datagram &d, int offset, uint32_t *first, uint32_t *second)
{
    if (d.bytes) {
        *first = read_uint32(d, offset);
        *second = read_uint32(d, offset + 4);
        return;
    }
    const uint64_t both = tvb_get_ntoh64(d.tvb, offset);
    *first = static_cast<uint32_t>(both >> 32);
    *second = static_cast<uint32_t>(both);
}

/* The extent of an item that runs to the end of the buffer.  The host's -1
 * throws for an item that starts at the very end of a non-empty buffer; this
 * gives the empty item, so a header announced by the last byte still gets
 * its items and its report. */
int length_to_end(const dorv_datagram &d, int offset)
{
    if (d.bytes)
        return d.length - offset;
    return std::max(tvb_captured_length_remaining(d.tvb, offset), 0);
}

/* --- tree calls -------------------------------------------------------------- */

/* The datagram as seen below its protocol item, which the host handed back
 * as protocol_item.  [host: faked items] In a tree that is not visible the
 * host adds items hidden, and below a hidden item it only counts an item
 * nobody references (throwing past gui.max_tree_items) and hands back the
 * item above: here, the protocol item.  Where no item can reach that limit
 * this is done here, counted in counted; the calls that set texts on that
 * item or hide it do nothing in the host there and are not made; ending it
 * and opening its subtree are.  Header texts are gathered in header_texts. */
dorv_datagram below_protocol_item(const dorv_datagram &d, proto_item *protocol_item, unsigned *counted,
                                  item_text *header_texts)
{
    dorv_datagram b = d;
    if (d.may_fake && !d.may_throw && protocol_item && PITEM_FINFO(protocol_item) &&
        FI_GET_FLAG(PITEM_FINFO(protocol_item), FI_HIDDEN)) {
        b.tree_calls = false;
        b.faked_under = protocol_item;
        b.counted = counted;
        b.item_calls = true;
    }
    if (d.bytes && b.tree_calls)
        b.header_texts = header_texts;
    return b;
}

/* Whether the next item is left out: the host would add nothing (no
 * tree_calls) or only count it (then counted here). */
bool skip_item(const dorv_datagram &d)
{
    if (d.tree_calls)
        return false;
    if (d.counted)
        ++*d.counted;
    return true;
}

/* The host's tree calls, skipped as skip_item says.  Testing for a tree
 * instead would skip the bounds tests that proto_tree_add_item makes
 * without one, and end a datagram cut short with another exception. */
proto_item *add_item(const dorv_datagram &d, proto_tree *tree, int hf, int offset, int length, unsigned encoding)
{
    return skip_item(d) ? d.faked_under : proto_tree_add_item(tree, hf, d.tvb, offset, length, encoding);
}

proto_item *add_uint(const dorv_datagram &d, proto_tree *tree, int hf, int offset, int length, uint32_t value)
{
    return skip_item(d) ? d.faked_under : proto_tree_add_uint(tree, hf, d.tvb, offset, length, value);
}

proto_tree *add_subtree(const dorv_datagram &d, proto_item *item, int ett)
{
    return d.item_calls ? proto_item_add_subtree(item, ett) : nullptr;
}

void set_end(const dorv_datagram &d, proto_item *item, int offset)
{
    if (d.item_calls)
        proto_item_set_end(item, d.tvb, offset);
}

void set_hidden(const dorv_datagram &d, proto_item *item)
{
    if (d.tree_calls)
        proto_item_set_hidden(item);
}

/* Appends text to the item's text. */
void append_text(const dorv_datagram &d, proto_item *item, const char *text)
{
    if (!d.tree_calls)
        return;
    const size_t n = strlen(text);
    if (d.header_texts && d.header_texts->gathers(item, n))
        d.header_texts->text.append(text, n);
    else
        proto_item_append_text(item, "%s", text);
}

/* Appends text and then value in decimal to the item's text. */
void append_uint(const dorv_datagram &d, proto_item *item, const char *text, uint32_t value)
{
    if (!d.tree_calls)
        return;
    const size_t n = strlen(text);
    char digits[10];
    const size_t digit_count = write_decimal(digits, value);
    if (d.header_texts && d.header_texts->gathers(item, n + digit_count)) {
        d.header_texts->text.append(text, n);
        d.header_texts->text.append(digits, digit_count);
    } else {
        proto_item_append_text(item, "%s%u", text, value);
    }
}

/* --- the conversation binding ------------------------------------------------ */

/* Every datagram of the first pass binds its UDP conversation to DORV, as
 * conversation_set_dissector(find_or_create_conversation(pinfo), handle).
 * The lookup is nearly all of that cost, and for a conversation DORV has
 * bound it can only find that conversation again.  So each conversation
 * bound is kept by its UDP stream for the rest of the capture and taken from
 * there where it is provably what the lookup returns (bound_conversation),
 * with the one thing the lookup also does to it: [host: binding] raising its
 * last_frame, which Wireshark's packet list draws. */

/* The UDP dissector's protocol, whose record of a conversation holds its
 * stream index; set by the handoff. */
int udp_protocol;

/* The conversations kept, by UDP stream (null: none), in file scope;
 * emptied for every capture by an init routine. */
conversation_t **kept_conversations;
uint32_t kept_conversations_size;

void forget_conversations()
{
    kept_conversations = nullptr;
    kept_conversations_size = 0;
}

/* Whether the host's lookup for this datagram is the one UDP just made, and
 * pinfo->stream_id the stream of the conversation it found: UDP is the layer
 * below, no lower layer set conversation endpoints or elements, and no
 * deinterlacing (each would change the lookup). */
bool lookup_is_udps(packet_info *pinfo)
{
    if (pinfo->use_conv_addr_port_endpoints || pinfo->conv_elements || pinfo->ptype != PT_UDP ||
        prefs.conversation_deinterlacing_key > 0)
        return false;
    wmem_list_frame_t *top = wmem_list_tail(pinfo->layers);
    wmem_list_frame_t *below = top ? wmem_list_frame_prev(top) : nullptr;
    return below && GPOINTER_TO_INT(wmem_list_frame_data(below)) == udp_protocol;
}

/* The conversation that find_or_create_conversation would return, if it is
 * one kept here; null where that needs the lookup.  [host: binding] Only
 * for a datagram that came through a conversation's dissector (not a port's,
 * which sets match_uint to a port, nor the heuristics): nothing can have
 * added a conversation since UDP's lookup. */
conversation_t *bound_conversation(packet_info *pinfo, bool through_heuristic)
{
    if (through_heuristic || pinfo->match_uint == pinfo->srcport || pinfo->match_uint == pinfo->destport ||
        pinfo->stream_id >= kept_conversations_size || !lookup_is_udps(pinfo))
        return nullptr;
    return kept_conversations[pinfo->stream_id];
}

/* Keeps conv, just found by the host's lookup, under its UDP stream, if its
 * UDP record holds pinfo->stream_id (it is UDP's conversation). */
void keep_conversation(packet_info *pinfo, conversation_t *conv)
{
    const uint32_t stream = pinfo->stream_id;
    if (stream >= (1u << 28) || !lookup_is_udps(pinfo))
        return;
    const auto *udp = static_cast<const udp_analysis *>(conversation_get_proto_data(conv, udp_protocol));
    if (udp == nullptr || udp->stream != stream)
        return;
    if (stream >= kept_conversations_size) {
        uint32_t size = std::max<uint32_t>(kept_conversations_size, 256);
        while (size <= stream)
            size *= 2;
        kept_conversations = static_cast<conversation_t **>(
            wmem_realloc(wmem_file_scope(), kept_conversations, size * sizeof *kept_conversations));
        std::fill(kept_conversations + kept_conversations_size, kept_conversations + size, nullptr);
        kept_conversations_size = size;
    }
    kept_conversations[stream] = conv;
}

/* conversation_set_dissector(find_or_create_conversation(pinfo), handle). */
void bind_conversation(packet_info *pinfo, dissector_handle_t handle, bool through_heuristic)
{
    if (!dorv_shortcuts) {
        conversation_set_dissector(find_or_create_conversation(pinfo), handle);
        return;
    }
    conversation_t *conv = bound_conversation(pinfo, through_heuristic);
    if (conv) {
        if (pinfo->num > conv->last_frame)
            conv->last_frame = pinfo->num;
        if (conversation_get_dissector(conv, 0) == handle)
            return;
    } else {
        conv = find_or_create_conversation(pinfo);
        /* Not what the heuristic accepted: mostly lone datagrams that only
         * look like DORV, whose streams would stretch the table; a flow that
         * goes on is kept at its next datagram. */
        if (!through_heuristic)
            keep_conversation(pinfo, conv);
    }
    conversation_set_dissector(conv, handle);
}

/* --- texts handed over once ---------------------------------------------------- */

/* The texts of one datagram that go to the host in one call each: the Info
 * column, what follows the protocol item's name (at most item_capacity - 1
 * characters) and the header items' texts.  They are handed over when the
 * decoding ends, early or not, or when an exception passes, and each then
 * shows what piecewise host appends would have shown up to that point. */
template <size_t item_capacity>
struct datagram_texts {
    packet_info *pinfo;
    /* false where the host builds no columns (col_set_str would do nothing) */
    bool info_wanted;
    text_buffer<COL_MAX_INFO_LEN> info;
    /* the protocol item, which carries item; null without one */
    proto_item *protocol_item;
    text_buffer<item_capacity> item;
    item_text headers;
    /* the items not added through the host, and the item they were faked
     * below (null: no tree to count them in) */
    unsigned counted;
    proto_item *faked_under;
    /* the decoding's result, kept here across the exception frame's setjmp */
    int result;

    void start(packet_info *packet)
    {
        pinfo = packet;
        info_wanted = packet->cinfo != nullptr;
        info.clear();
        protocol_item = nullptr;
        item.clear();
        headers.item = nullptr;
        headers.text.clear();
        counted = 0;
        faked_under = nullptr;
    }
};

/* Hands the texts to the host.  [host: Info by pointer] col_set_str keeps
 * the pointer, so the Info text goes into the packet's pool, which lives
 * until the host has shown or copied the columns.  Without the shortcuts
 * the host copies it (col_add_str): the reference the checks compare with. */
template <size_t item_capacity>
void flush_texts(datagram_texts<item_capacity> *texts)
{
    if (texts->faked_under)
        PTREE_DATA(texts->faked_under)->count += texts->counted;
    if (texts->info_wanted) {
        texts->info.text[texts->info.length] = '\0';
        if (dorv_shortcuts) {
            char *copy = static_cast<char *>(wmem_alloc(texts->pinfo->pool, texts->info.length + 1));
            memcpy(copy, texts->info.text, texts->info.length + 1);
            col_set_str(texts->pinfo->cinfo, COL_INFO, copy);
        } else {
            col_add_str(texts->pinfo->cinfo, COL_INFO, texts->info.text);
        }
    }
    if (texts->item.length) {
        texts->item.text[texts->item.length] = '\0';
        proto_item_append_text(texts->protocol_item, "%s", texts->item.text);
    }
    texts->headers.hand_over();
}

/* Runs decode(d, texts, args...), which writes the texts, then hands them
 * over, also when an exception passes on its way to the host's handler.
 * [host: exception frame] 4.4 does not export its cleanup handlers to
 * plugins; FINALLY does the same, and ENDTRY rethrows unchanged.  Where
 * nothing can throw (may_throw false) no frame is set up.  decode is a plain
 * function with its arguments in registers: no function that calls setjmp
 * is inlined, and a closure would reach this one through memory. */
template <size_t item_capacity, typename... Args>
int decode_with_texts(const dorv_datagram &d, datagram_texts<item_capacity> *texts,
                      int (*decode)(const dorv_datagram &, datagram_texts<item_capacity> *, Args...), Args... args)
{
    if (!d.may_throw) {
        const int result = decode(d, texts, args...);
        flush_texts(texts);
        return result;
    }
    TRY {
        texts->result = decode(d, texts, args...);
    }
    FINALLY {
        flush_texts(texts);
    }
    ENDTRY;
    return texts->result;
}

} // namespace

#endif /* DORV_FAST_PATH_H */
