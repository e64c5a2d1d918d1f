/* fast-path.h
 * How the DORV dissector reads a datagram and talks to the host: one view
 * of a datagram captured whole, the host's tree calls skipped where they
 * could do nothing, the datagram's texts built here and handed to the host
 * in one call each, and the conversation binding without a lookup where the
 * conversation is known.  Both ways, the cheap one and the host's own, give
 * the same output.  The decisions between them are made here, so that
 * packet-dorv.cpp holds the protocol; there, only the varint reader
 * (dissect_dorv_varint) reads the view's bytes itself, and the two items
 * with a formatted text of their own (the generic extension header's, the
 * payload's) test dorv_datagram::tree_calls where they are made.
 *
 * Private to packet-dorv.cpp, its only includer: everything in it but the
 * switch dorv_shortcuts has internal linkage, as if it were written there
 * (nothing is exported from the module), and the same rules hold:
 * nothing here throws or catches, and no object with a destructor lives in
 * a frame that a host exception (a longjmp) can pass through.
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

/* Whether a datagram captured whole is decoded through one view of its
 * bytes, skipping the tree calls that could do nothing (dorv_datagram), and
 * a conversation bound already is taken without the host's lookup
 * (bind_conversation).  Both ways give the same output; checks that compare them turn the view
 * off with DORV_NO_SHORTCUTS in the environment at start-up, and the fuzz
 * harness, which links packet-dorv.cpp, per input.  Defined there; not
 * exported from the module (hidden visibility). */
extern bool dorv_shortcuts;

namespace {

/* --- the datagram ---------------------------------------------------------- */

/* DORV's fields below its protocol item (set by the registration), and
 * whether a filter or an output references one of them now: the host then
 * adds it for real also where the tree is not visible. */
header_field_info *dorv_fields[32];
size_t dorv_field_count;

void note_dorv_fields(const hf_register_info *hf, size_t count)
{
    dorv_field_count = 0;
    for (size_t i = 0; i < count && dorv_field_count < std::size(dorv_fields); i++)
        dorv_fields[dorv_field_count++] = proto_registrar_get_nth(*hf[i].p_id);
}

bool dorv_fields_referenced()
{
    /* HF_REF_TYPE_DIRECT (2) and HF_REF_TYPE_PRINT (3) are the two with bit
     * 1 set; NONE (0) and INDIRECT (1, for a protocol) have it clear. */
    static_assert(HF_REF_TYPE_DIRECT == 2 && HF_REF_TYPE_PRINT == 3 && HF_REF_TYPE_INDIRECT == 1 &&
                  HF_REF_TYPE_NONE == 0);
    unsigned refs = 0;
    for (size_t i = 0; i < dorv_field_count; i++)
        refs |= dorv_fields[i]->ref_type;
    return refs & 2;
}

/* The datagram being decoded, as the reads and tree calls below see it. */
struct dorv_datagram {
    tvbuff_t *tvb;
    /* Its length as sent (the reported length): every bound is tested
     * against it. */
    int length;
    /* All of its bytes, when the capture holds the whole datagram, else
     * null.  Every read then lies within the bytes, so no read can throw,
     * and one pointer replaces the host's bounds-checked accessors, which
     * would only repeat the tests already made against the length. */
    const uint8_t *bytes;
    /* False when the host builds no tree and the datagram was captured
     * whole: the host's tree calls then add nothing, and none of them can
     * throw (every item lies within the captured bytes), so they are
     * skipped.  True otherwise: in a capture cut short, proto_tree_add_item
     * tests an item's bounds even without a tree, and which exception ends
     * the decoding must stay the same. */
    bool tree_calls;
    /* Captured whole, under a tree that is built but not visible (a filter's
     * or the packet list's colouring), and no field of DORV's that the host
     * would add for real below a hidden item (one referenced by a filter or
     * printed): below the protocol item, hidden in such a tree, the host
     * then only counts each item and hands back the protocol item
     * (below_protocol_item). */
    bool may_fake;
    /* Below the protocol item, where the host would fake every item and no
     * item can pass its limit on items (may_throw false): that item, and
     * tree_calls is false; else null. */
    proto_item *faked_under;
    /* There, the count of the items not added through the host; the host's
     * count of its tree takes them when the decoding ends (flush_texts), as
     * the host only ever compares it with the limit.  Else null. */
    unsigned *counted;
    /* Whether the calls on an item that is there (ending it, opening its
     * subtree) are made: tree_calls, or faked_under set. */
    bool item_calls;
    /* Whether a host call made in decoding it can throw (a read past the
     * captured bytes, the host's limit on tree items or tree depth): false
     * where it is captured whole and its items, however many it makes,
     * stay within both limits (within_tree_limits). */
    bool may_throw;
    /* A copy quoted inside an ICMP or ICMPv6 error (pinfo->flags.in_error_pkt):
     * its length is what the error quotes, and the datagram as sent went on
     * past it.  Every fault the decoding can meet is one of running out of
     * bytes, which here is the quote's end and no fault of the datagram: it
     * is not reported. */
    bool quoted;
};

/* Whether everything DORV adds to tree for a datagram of length bytes stays
 * within the host's limits, gui.max_tree_items and gui.max_tree_depth.  Each
 * item counts (a faked one too), and a datagram makes at most 16 + 8 per
 * byte: the protocol item, the base header's five and the payload's, one
 * expert report with its items (at most 8); an extension header of D bytes
 * of data takes 2 + D bytes and makes at most 5 items of its own, D entries
 * or 2 fields of its body and a report of either.  They lie at most 4 levels
 * below tree (protocol item, header item, field; an expert report's items
 * one level below the item it hangs on). */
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
    return d;
}

/* tvb_captured_length: the whole datagram where it is in view. */
int captured_length(const dorv_datagram &d)
{
    return d.bytes ? d.length : static_cast<int>(tvb_captured_length(d.tvb));
}

/* Bytes left from offset to the end of the datagram as sent, as
 * tvb_reported_length_remaining gives them: the offsets used here never lie
 * past the end, where it would give -1 and this a negative count, which the
 * callers treat alike. */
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

/* The two 32-bit big-endian numbers at offset and offset + 4, which the
 * caller has tested to lie within the datagram.  Through the host they are
 * one read of all eight bytes: one bounds test, which in a capture cut
 * short throws exactly where two reads of four would. */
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

/* The extent of an item that runs to the end of the buffer.  The host's
 * length -1 means the same but throws when the item starts exactly at the
 * end of a non-empty buffer; this gives the empty item there instead, so a
 * header announced by the last byte still gets its items and its report. */
int length_to_end(const dorv_datagram &d, int offset)
{
    if (d.bytes)
        return d.length - offset;
    return std::max(tvb_captured_length_remaining(d.tvb, offset), 0);
}

/* --- tree calls -------------------------------------------------------------- */

/* The datagram as seen below its protocol item, protocol_item being what
 * the host handed back for it; counted: where the items it does not add
 * through the host are counted (the texts' count).  In a tree that is not
 * visible the host adds an item hidden, and below a hidden item it fakes
 * every item it need not keep (none referenced, dorv_datagram::may_fake):
 * it counts the item against gui.max_tree_items, throws when that limit is
 * passed, and hands back the item it was to go below, which is the
 * protocol item for every item of DORV's.  Where no item can reach the
 * limit (dorv_datagram::may_throw false), that is done here; the host's
 * calls that set texts on that item or hide it do nothing there (the item
 * is hidden, the tree not visible), and are not made; ending it and
 * opening its subtree change it, and are still made.  Where the limit can
 * be reached, every call is the host's, which fakes the items itself. */
dorv_datagram below_protocol_item(const dorv_datagram &d, proto_item *protocol_item, unsigned *counted)
{
    dorv_datagram b = d;
    if (d.may_fake && !d.may_throw && protocol_item && PITEM_FINFO(protocol_item) &&
        FI_GET_FLAG(PITEM_FINFO(protocol_item), FI_HIDDEN)) {
        b.tree_calls = false;
        b.faked_under = protocol_item;
        b.counted = counted;
        b.item_calls = true;
    }
    return b;
}

/* Whether the item about to be added need not be added through the host:
 * where it would add nothing (no tree, dorv_datagram::tree_calls false) or
 * fake it (then counted, as the host counts it). */
bool skip_item(const dorv_datagram &d)
{
    if (d.tree_calls)
        return false;
    if (d.counted)
        ++*d.counted;
    return true;
}

/* The host's tree calls, skipped where skip_item says that they could
 * neither add anything nor throw, or would only fake an item.  That test is
 * the only exact one: testing for a tree instead would skip the bounds tests
 * that proto_tree_add_item makes without a tree in a capture cut short, and
 * end such a datagram with another exception than the host's own calls
 * would. */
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
    if (d.tree_calls)
        proto_item_append_text(item, "%s", text);
}

/* Appends text and then value in decimal to the item's text. */
void append_uint(const dorv_datagram &d, proto_item *item, const char *text, uint32_t value)
{
    if (d.tree_calls)
        proto_item_append_text(item, "%s%u", text, value);
}

/* --- the conversation binding ------------------------------------------------ */

/* Every datagram of the first pass binds its UDP conversation to DORV: the
 * host's find_or_create_conversation, then conversation_set_dissector with
 * the same handle.  The lookup is nearly all of the cost (it hashes the whole
 * address and port key once per direction), and once DORV has bound a
 * conversation, the lookup for a later datagram of it can only find that
 * conversation again.  So each conversation bound is kept here, by its UDP
 * stream, for the rest of the capture, and a later datagram takes it from
 * here instead, wherever that is provably the conversation the lookup would
 * return (bound_conversation says when); what the lookup does besides
 * finding it, raising its last_frame, is done here too (Wireshark's packet
 * list draws a conversation's span from setup_frame to last_frame, and the
 * UDP dissector of 4.4 does not raise it), and the handle is set again only
 * if it is not the one already set from frame 0.  Without the shortcuts,
 * every datagram looks its conversation up and sets the handle. */

/* The UDP dissector's protocol, whose record of a conversation holds its
 * stream index; set by the handoff. */
int udp_protocol;

/* The conversations bound, by UDP stream index (null: none kept), in the
 * capture's file scope; emptied for every capture (forget_conversations,
 * an init routine). */
conversation_t **kept_conversations;
uint32_t kept_conversations_size;

void forget_conversations()
{
    kept_conversations = nullptr;
    kept_conversations_size = 0;
}

/* Whether find_or_create_conversation for this datagram makes the lookup
 * that the UDP dissector under it has just made for it, and pinfo->stream_id
 * is the stream of the conversation that lookup found: the layer under DORV
 * is UDP (which set ptype, ports and stream_id for this datagram); no lower
 * layer named other endpoints or elements for conversations (the host's
 * lookup would use those); no conversation deinterlacing (UDP's lookup would
 * then be another). */
bool lookup_is_udps(packet_info *pinfo)
{
    if (pinfo->use_conv_addr_port_endpoints || pinfo->conv_elements || pinfo->ptype != PT_UDP ||
        prefs.conversation_deinterlacing_key > 0)
        return false;
    wmem_list_frame_t *top = wmem_list_tail(pinfo->layers);
    wmem_list_frame_t *below = top ? wmem_list_frame_prev(top) : nullptr;
    return below && GPOINTER_TO_INT(wmem_list_frame_data(below)) == udp_protocol;
}

/* The conversation that find_or_create_conversation would return for this
 * datagram, if it is one kept here; null when that cannot be said without
 * the lookup.  That holds where the datagram came through a conversation's
 * dissector (not a port's, pinfo->match_uint then being one of the two
 * ports, and not the heuristics): between the UDP dissector's lookup and
 * this one nothing has then run that could add a conversation, so the
 * lookup finds what UDP's found, the conversation whose UDP record holds
 * pinfo->stream_id, and that is the one kept under it. */
conversation_t *bound_conversation(packet_info *pinfo, bool through_heuristic)
{
    if (through_heuristic || pinfo->match_uint == pinfo->srcport || pinfo->match_uint == pinfo->destport ||
        pinfo->stream_id >= kept_conversations_size || !lookup_is_udps(pinfo))
        return nullptr;
    return kept_conversations[pinfo->stream_id];
}

/* Keeps conv, just found by the host's lookup for this datagram, under its
 * UDP stream, if it is the UDP dissector's conversation of the datagram
 * (its UDP record holds pinfo->stream_id). */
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

/* Binds the datagram's conversation to handle, as
 * conversation_set_dissector(find_or_create_conversation(pinfo), handle)
 * does. */
void bind_conversation(packet_info *pinfo, dissector_handle_t handle, bool through_heuristic)
{
    if (!dorv_shortcuts) {
        conversation_set_dissector(find_or_create_conversation(pinfo), handle);
        return;
    }
    conversation_t *conv = bound_conversation(pinfo, through_heuristic);
    if (conv) {
        /* what the lookup would have done to it */
        if (pinfo->num > conv->last_frame)
            conv->last_frame = pinfo->num;
        if (conversation_get_dissector(conv, 0) == handle)
            return;
    } else {
        conv = find_or_create_conversation(pinfo);
        /* Not what the heuristic accepts: most of that is the first and
         * only datagram of a flow that merely looks like DORV, whose stream
         * would stretch the table for nothing.  A flow that goes on is kept
         * at its next datagram, which comes through the binding. */
        if (!through_heuristic)
            keep_conversation(pinfo, conv);
    }
    conversation_set_dissector(conv, handle);
}

/* --- texts handed over once ---------------------------------------------------- */

/* Writes value in decimal to the characters just before end, four digits
 * at a time while there are more, and returns where they start. */
char *write_decimal(char *end, uint32_t value)
{
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 10000) {
        const uint32_t low = value % 10000;
        value /= 10000;
        end -= 4;
        memcpy(end, pairs + 2 * (low / 100), 2);
        memcpy(end + 2, pairs + 2 * (low % 100), 2);
    }
    if (value >= 100) {
        end -= 2;
        memcpy(end, pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, pairs + 2 * value, 2);
    } else {
        *--end = char('0' + value);
    }
    return end;
}

/* A text built here and handed to the host in one call.  Each host append
 * re-scans and copies the whole text (the Info column's a character at a
 * time); building it here costs a copy of each piece.  It keeps what the
 * host would keep: at most capacity - 1 characters, the rest cut off. */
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

    /* A constant piece: copied in a few moves while it fits. */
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
        /* At most 10 digits, written to end at scratch + 16 and moved in two
         * fixed 8-byte copies, which may take up to 15 bytes past the digits
         * (hence the scratch's size); what they copy past the digits lies
         * beyond the text's length, to be overwritten or never shown. */
        char scratch[32];
        char *digits = write_decimal(scratch + 16, value);
        const size_t n = static_cast<size_t>(scratch + 16 - digits);
        if (length + 16 >= capacity) {
            append(digits, n);
            return;
        }
        memcpy(text + length, digits, 8);
        memcpy(text + length + 8, digits + 8, 8);
        length += n;
    }
};

/* The texts of one datagram that go to the host in one call each: the Info
 * column, and what follows the protocol item's name, at most
 * item_capacity - 1 characters.  They are handed over when the decoding
 * ends, also early, or when an exception (a capture cut short, the host's
 * limit on tree items) passes through: each then shows exactly what was
 * written up to that point, as piecewise host appends would. */
template <size_t item_capacity>
struct datagram_texts {
    packet_info *pinfo;
    /* false where the host builds no columns (col_set_str then does nothing
     * either; where the Info column is not writable, it ignores the text) */
    bool info_wanted;
    text_buffer<COL_MAX_INFO_LEN> info;
    /* the protocol item, which carries the item text; null without one */
    proto_item *protocol_item;
    text_buffer<item_capacity> item;
    /* the items not added through the host, and the item they were faked
     * below (null: there was no tree to count them in) */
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
        counted = 0;
        faked_under = nullptr;
    }
};

/* Hands both texts to the host.  col_set_str keeps the pointer, so the Info
 * text is copied into the packet's pool, which lives until the host has
 * shown or copied the columns.  Without the shortcuts the host copies the
 * text into its own buffer instead (col_add_str): the reference that the
 * checks hold the kept pointer against. */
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
}

/* Runs decode(d, texts, args...), which writes the texts, and then hands
 * them to the host, also when an exception passes through on its way to the
 * host's handler: a read past the end of a capture cut short, or the host's
 * limit on tree items or depth.  (The host's cleanup handlers, CLEANUP_PUSH,
 * would say this more briefly, but 4.4 does not export them to plugins; a
 * FINALLY block does the same, and ENDTRY throws the exception on
 * unchanged.)  Where nothing in between can throw (dorv_datagram::may_throw),
 * the exception frame is not set up.  Returns what
 * decode returned.  decode is a plain function and its arguments come in
 * registers: the compiler never inlines a function that calls setjmp, and
 * a closure would reach this one through memory. */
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
