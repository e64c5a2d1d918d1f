/* fuzz_dorv.cpp
 * libFuzzer harness: the host's real dissection engine (libwireshark) with
 * the DORV plugin compiled in, fed each input as one DORV datagram.
 *
 * Every input is dissected five times, each as a new frame of one capture:
 *
 *   1. exported-PDU frame naming "dorv", visible tree, columns, follow tap;
 *   2. the same frame with no tree at all;
 *   3. Ethernet/IPv4/UDP to port 9477, bound to DORV with Decode As, a tree
 *      that is built but not visible (what -T fields and filters use, and
 *      the packet list's colouring);
 *   4. Ethernet/IPv4/UDP between a fresh pair of endpoints, so that the
 *      datagram passes DORV's heuristic (the only one left on UDP's list)
 *      and not a conversation that an earlier input bound;
 *   5. the exported-PDU frame again, captured shorter than reported.
 *
 * Besides crashes, sanitizer reports and the host's dissector-bug aborts
 * (WIRESHARK_ABORT_ON_DISSECTOR_BUG), the harness aborts when the dissector
 * breaks one of these invariants of a fully captured datagram:
 *
 *   - the host's malformed-packet marker appears (an exception escaped: the
 *     dissector must test every bound against the reported length itself);
 *   - the Info column or the DORV expert entries differ with and without a
 *     tree;
 *   - a datagram decoded to its end (its tree's last Next Header is 0)
 *     queues exactly one follow record, of the bytes after that Next Header
 *     (the tree's payload item, where there are any), and any other datagram
 *     queues none and has a DORV report;
 *   - the shortcuts that the dissector takes for a datagram captured whole
 *     (one view of its bytes, no tree calls without a tree) change nothing:
 *     frames 1 to 3 are dissected again with dorv_shortcuts off, and the
 *     Info column, the DORV expert entries, the follow records and (with a
 *     tree) every tree item's field, extent, visibility and text must come
 *     out the same, and (with a tree not visible, where the host fakes
 *     DORV's items) the count of items the host holds against its limit.
 *
 * The host's exceptions are longjmps, so nothing here that runs inside a
 * dissection has a destructor.
 */

#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/column.h>
#include <epan/column-info.h>
#include <epan/column-utils.h>
#include <epan/expert.h>
#include <epan/ftypes/ftypes.h>
#include <epan/follow.h>
#include <epan/frame_data.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/tap.h>
#include <epan/timestamp.h>
#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/privileges.h>
#include <wsutil/report_message.h>
#include <wsutil/wslog.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

extern "C" void plugin_register(void); /* plugin.cpp, compiled in */
extern bool dorv_shortcuts;            /* packet-dorv.cpp, compiled in */

namespace {

constexpr uint16_t DECODE_AS_PORT = 9477;
constexpr unsigned SESSION_FRAMES = 100000; /* frames per capture session */
constexpr size_t MAX_FRAME = 70000;

epan_t *session;
epan_dissect_t *edt_visible, *edt_none, *edt_fake;
column_info cinfo;
uint32_t frame_number;
uint32_t cum_bytes;
nstime_t elapsed_time;
uint32_t endpoint_counter;

/* --- what the taps saw for the current frame ------------------------- */

struct frame_observation {
    char experts[8192];
    size_t experts_len;
    bool exception; /* a "Malformed Packet (Exception occurred)"-like entry */
    int follow_records;
    unsigned follow_bytes;
};
frame_observation obs;

/* A switch of the environment: on where it is set to anything but "" or "0". */
bool switched_on(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

follow_info_t *follow_info; /* the host's own follow collector */

tap_packet_status expert_listener(void *, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    const expert_info_t *ei = static_cast<const expert_info_t *>(data);
    if (ei->summary && strstr(ei->summary, "Exception occurred")) {
        obs.exception = true;
        if (switched_on("FUZZ_DORV_VERBOSE"))
            fprintf(stderr, "fuzz_dorv: %s: %s\n", ei->protocol, ei->summary);
    }
    if (switched_on("FUZZ_DORV_VERBOSE"))
        fprintf(stderr, "fuzz_dorv: frame %u: expert %s %x/%x %s\n", frame_number, ei->protocol, ei->group,
                ei->severity, ei->summary);
    /* The plugin's own reports.  (The host adds warnings of its own to some
     * items when it decodes their values, e.g. invalid UTF-8 in a string,
     * which only happens when a tree is built.) */
    if (ei->protocol && strcmp(ei->protocol, "DORV") == 0 && ei->group == PI_MALFORMED &&
        obs.experts_len < sizeof obs.experts) {
        int n = snprintf(obs.experts + obs.experts_len, sizeof obs.experts - obs.experts_len, "%d/%d/%s\n",
                         ei->group, ei->severity, ei->summary ? ei->summary : "");
        if (n > 0)
            obs.experts_len += static_cast<size_t>(n);
    }
    return TAP_PACKET_DONT_REDRAW;
}

/* Reads every byte of each follow record, so that a record pointing outside
 * the datagram shows up here and in the host's collector below. */
tap_packet_status follow_listener(void *, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    tvbuff_t *tvb = static_cast<tvbuff_t *>(const_cast<void *>(data));
    const unsigned n = tvb_captured_length(tvb);
    if (n) {
        uint8_t *copy = static_cast<uint8_t *>(tvb_memdup(nullptr, tvb, 0, n));
        volatile unsigned sum = 0;
        for (unsigned i = 0; i < n; i++)
            sum += copy[i];
        wmem_free(nullptr, copy);
    }
    obs.follow_records++;
    obs.follow_bytes = tvb_reported_length(tvb);
    return TAP_PACKET_DONT_REDRAW;
}

void fail(const char *what, const uint8_t *data, size_t size)
{
    fprintf(stderr, "fuzz_dorv: invariant broken: %s\n  input (%zu bytes):", what, size);
    for (size_t i = 0; i < size && i < 256; i++)
        fprintf(stderr, " %02x", data[i]);
    fprintf(stderr, "%s\n", size > 256 ? " ..." : "");
    abort();
}

void report_failure_stderr(const char *fmt, va_list ap)
{
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void report_open(const char *name, int err, bool) { fprintf(stderr, "open %s: %d\n", name, err); }
void report_rw(const char *name, int err) { fprintf(stderr, "%s: %d\n", name, err); }
void report_cfile(const char *, int, char *) {}
void report_cfile_dump(const char *, int, char *, int) {}
void report_cfile_write(const char *, const char *, int, char *, uint64_t, int) {}

const nstime_t *get_frame_ts(struct packet_provider_data *, uint32_t) { return nullptr; }

const struct packet_provider_funcs provider_funcs = { get_frame_ts, nullptr, nullptr, nullptr };

void new_session()
{
    if (edt_visible) {
        epan_dissect_free(edt_visible);
        epan_dissect_free(edt_none);
        epan_dissect_free(edt_fake);
        epan_free(session);
    }
    session = epan_new(nullptr, &provider_funcs);
    edt_visible = epan_dissect_new(session, true, true);
    edt_none = epan_dissect_new(session, false, false);
    edt_fake = epan_dissect_new(session, true, false);
    frame_number = 0;
    cum_bytes = 0;
    nstime_set_zero(&elapsed_time);
}

/* What the tree says of how far the decoding went: where the last Next
 * Header ends and its value (the walk reached the end of the headers where
 * it is 0), and the payload item's extent, relative to the datagram. */
struct decoding_end {
    bool next_header_seen;
    uint32_t last_next_header;
    int headers_end;
    int payload_start;
    int payload_length;
};
int hf_next_header = -1, hf_ext_next_header = -1, hf_payload = -1, proto_dorv_id = -1;

void find_decoding_end(proto_node *node, int origin, decoding_end *end)
{
    for (proto_node *c = node ? node->first_child : nullptr; c; c = c->next) {
        field_info *fi = c->finfo;
        const int id = fi ? fi->hfinfo->id : -1;
        if (id == hf_next_header || id == hf_ext_next_header) {
            end->next_header_seen = true;
            end->last_next_header = fvalue_get_uinteger(fi->value);
            end->headers_end = fi->start + fi->length - origin;
        } else if (id == hf_payload) {
            end->payload_start = fi->start - origin;
            end->payload_length = fi->length;
        }
        find_decoding_end(c, origin, end);
    }
}

/* The decoding end of the frame's one DORV protocol item. */
decoding_end tree_decoding_end(proto_tree *tree)
{
    decoding_end end = { false, 0, 0, -1, 0 };
    for (proto_node *c = tree ? tree->first_child : nullptr; c; c = c->next) {
        if (c->finfo && c->finfo->hfinfo->id == proto_dorv_id)
            find_decoding_end(c, c->finfo->start, &end);
    }
    return end;
}

/* "[Packet size limited during capture]": a bounds exception within the
 * reported length.  (The host's malformed marker also hangs, hidden, under
 * every report of the Malformed group, so exceptions beyond the reported
 * length are found by their expert entry instead.) */
int proto_short = -1;

bool tree_has(proto_node *node, int id)
{
    for (proto_node *c = node ? node->first_child : nullptr; c; c = c->next) {
        if ((c->finfo && c->finfo->hfinfo->id == id) || tree_has(c, id))
            return true;
    }
    return false;
}

/* Only DORV's heuristic stays on UDP's list: the host's other heuristics
 * have bugs of their own on random payloads (PEEKREMOTE fails an assertion
 * in proto_item_set_end on some), which are not this plugin's findings. */
void keep_only_dorv_heuristic(const char *, struct heur_dtbl_entry *entry, void *)
{
    entry->enabled = strcmp(entry->short_name, "dorv_udp") == 0;
}

/* The tree of DORV and what follows it (the data dissector's item, the
 * host's marks) as text: every item's field, extent, visibility and label,
 * one line each, indented by depth.  The frame's own items differ from frame
 * to frame and are left out, and so are the columns (number, time). */
void render_tree(proto_node *node, int depth, GString *out)
{
    for (proto_node *c = node ? node->first_child : nullptr; c; c = c->next) {
        field_info *fi = c->finfo;
        if (depth == 0 && fi && strncmp(fi->hfinfo->abbrev, "dorv", 4) != 0 &&
            strcmp(fi->hfinfo->abbrev, "data") != 0 &&
            (strncmp(fi->hfinfo->abbrev, "_ws.", 4) != 0 || strcmp(fi->hfinfo->abbrev, "_ws.col") == 0))
            continue;
        if (fi) {
            char label[ITEM_LABEL_LENGTH];
            if (fi->rep)
                snprintf(label, sizeof label, "%s", fi->rep->representation);
            else
                proto_item_fill_label(fi, label);
            g_string_append_printf(out, "%*s%s %d+%d%s %s\n", 2 * depth, "", fi->hfinfo->abbrev, fi->start,
                                   fi->length, FI_GET_FLAG(fi, FI_HIDDEN) ? " hidden" : "", label);
        }
        render_tree(c, depth + 1, out);
    }
}

/* --- frames ----------------------------------------------------------- */

uint8_t frame_buffer[MAX_FRAME];

/* Exported PDU: dissector-name tag "dorv", end-of-options tag, datagram. */
size_t pdu_frame(const uint8_t *data, size_t size)
{
    static const uint8_t tags[] = { 0, 12, 0, 4, 'd', 'o', 'r', 'v', 0, 0, 0, 0 };
    memcpy(frame_buffer, tags, sizeof tags);
    memcpy(frame_buffer + sizeof tags, data, size);
    return sizeof tags + size;
}

void put16(uint8_t *p, unsigned v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

size_t udp_frame(const uint8_t *data, size_t size, uint32_t src_ip, uint32_t dst_ip, unsigned sport, unsigned dport)
{
    uint8_t *p = frame_buffer;
    static const uint8_t eth[] = { 2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00 };
    memcpy(p, eth, sizeof eth);
    uint8_t *ip = p + sizeof eth;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, unsigned(20 + 8 + size));
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 17;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = uint8_t(src_ip >> (24 - 8 * i));
        ip[16 + i] = uint8_t(dst_ip >> (24 - 8 * i));
    }
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += unsigned(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(ip + 10, ~sum & 0xFFFF);
    uint8_t *udp = ip + 20;
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, unsigned(8 + size));
    put16(udp + 6, 0); /* no checksum */
    memcpy(udp + 8, data, size);
    return sizeof eth + 20 + 8 + size;
}

/* Dissects frame_buffer[0..length) of which captured bytes were stored. */
void dissect(epan_dissect_t *edt, int encap, size_t length, size_t captured, char *info_out, size_t info_size,
             bool *malformed_out, GString *tree_out = nullptr, unsigned *items_out = nullptr,
             decoding_end *end_out = nullptr)
{
    wtap_rec rec;
    wtap_rec_init(&rec);
    rec.rec_type = REC_TYPE_PACKET;
    rec.presence_flags = WTAP_HAS_TS | WTAP_HAS_CAP_LEN;
    rec.ts.secs = frame_number;
    rec.ts.nsecs = 0;
    rec.tsprec = WTAP_TSPREC_USEC;
    rec.rec_header.packet_header.caplen = uint32_t(captured);
    rec.rec_header.packet_header.len = uint32_t(length);
    rec.rec_header.packet_header.pkt_encap = encap;

    /* A copy of exactly the captured bytes, so that the address sanitizer
     * sees any read past them from instrumented code. */
    uint8_t *bytes = static_cast<uint8_t *>(malloc(captured ? captured : 1));
    memcpy(bytes, frame_buffer, captured);

    frame_data fd;
    frame_data_init(&fd, ++frame_number, &rec, 0, cum_bytes);
    const frame_data *ref = nullptr;
    frame_data_set_before_dissect(&fd, &elapsed_time, &ref, nullptr);

    memset(&obs, 0, sizeof obs);
    tvbuff_t *tvb = tvb_new_real_data(bytes, unsigned(captured), int(length));
    epan_dissect_run_with_taps(edt, WTAP_FILE_TYPE_SUBTYPE_UNKNOWN, &rec, tvb, &fd, &cinfo);

    if (info_out) {
        const char *info = col_get_text(&cinfo, COL_INFO);
        snprintf(info_out, info_size, "%s", info ? info : "");
    }
    if (tree_out) {
        g_string_truncate(tree_out, 0);
        render_tree(edt->tree, 0, tree_out);
    }
    if (end_out)
        *end_out = tree_decoding_end(edt->tree);
    /* every item the host counted against its limit, faked ones too */
    if (items_out)
        *items_out = edt->tree ? PTREE_DATA(edt->tree)->count : 0;
    const bool malformed = obs.exception || (edt == edt_visible && tree_has(edt->tree, proto_short));
    if (malformed_out)
        *malformed_out = malformed;
    if (malformed && switched_on("FUZZ_DORV_VERBOSE"))
        fprintf(stderr, "fuzz_dorv: frame %u (%zu of %zu bytes captured): exception\n", frame_number, captured,
                length);

    frame_data_set_after_dissect(&fd, &cum_bytes);
    epan_dissect_reset(edt);
    frame_data_destroy(&fd);
    wtap_rec_cleanup(&rec);
    free(bytes);
    follow_reset_stream(follow_info);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    /* Dissector bugs abort; pools are plain mallocs so the sanitizer sees
     * each allocation; a private, empty configuration: the folder that
     * make fuzz keeps for every worker (FUZZ_DORV_CONFIG_DIR), else a
     * temporary one that goes when the process ends. */
    setenv("WIRESHARK_ABORT_ON_DISSECTOR_BUG", "1", 1);
    if (switched_on("FUZZ_DORV_SIMPLE_POOLS"))
        setenv("WIRESHARK_DEBUG_WMEM_OVERRIDE", "simple", 1);
    static char config_dir[] = "/tmp/fuzz-dorv-config.XXXXXX";
    if (const char *given = getenv("FUZZ_DORV_CONFIG_DIR")) {
        setenv("WIRESHARK_CONFIG_DIR", given, 1);
    } else if (mkdtemp(config_dir)) {
        setenv("WIRESHARK_CONFIG_DIR", config_dir, 1);
        atexit([] { rmdir(config_dir); });
    }

    ws_log_init("fuzz_dorv", nullptr);
    ws_log_set_level(LOG_LEVEL_CRITICAL);
    init_process_policies();
    relinquish_special_privs_perm();
    configuration_init((*argv)[0], nullptr);

    static const struct report_message_routines routines = {
        report_failure_stderr, report_failure_stderr, report_open, report_rw, report_rw,
        report_cfile, report_cfile_dump, report_cfile, report_cfile_write, report_cfile,
    };
    init_report_message("fuzz_dorv", &routines);

    timestamp_set_type(TS_RELATIVE);
    timestamp_set_precision(TS_PREC_AUTO);
    timestamp_set_seconds_type(TS_SECONDS_DEFAULT);

    wtap_init(false);
    plugin_register();
    if (!epan_init(nullptr, nullptr, false)) {
        fprintf(stderr, "fuzz_dorv: epan_init failed\n");
        abort();
    }
    e_prefs *prefs = epan_load_settings();
    build_column_format_array(&cinfo, prefs->num_cols, true);
    prefs_apply_all();

    dissector_handle_t dorv = find_dissector("dorv");
    if (!dorv) {
        fprintf(stderr, "fuzz_dorv: the dorv dissector is not registered\n");
        abort();
    }
    proto_short = proto_get_id_by_filter_name("_ws.short");
    proto_dorv_id = proto_get_id_by_filter_name("dorv");
    hf_next_header = proto_registrar_get_id_byname("dorv.next_header");
    hf_ext_next_header = proto_registrar_get_id_byname("dorv.ext.next_header");
    hf_payload = proto_registrar_get_id_byname("dorv.payload");
    if (hf_next_header < 0 || hf_ext_next_header < 0 || hf_payload < 0) {
        fprintf(stderr, "fuzz_dorv: the DORV fields the invariants read are not registered\n");
        abort();
    }
    heur_dissector_table_foreach("udp", keep_only_dorv_heuristic, nullptr);
    dissector_change_uint("udp.port", DECODE_AS_PORT, dorv);

    static int expert_tapdata, follow_tapdata;
    GString *err = register_tap_listener("expert", &expert_tapdata, nullptr, TL_REQUIRES_NOTHING, nullptr,
                                         expert_listener, nullptr, nullptr);
    if (!err)
        err = register_tap_listener("dorv_follow", &follow_tapdata, nullptr, TL_REQUIRES_NOTHING, nullptr,
                                    follow_listener, nullptr, nullptr);
    follow_info = g_new0(follow_info_t, 1);
    if (!err)
        err = register_tap_listener("dorv_follow", follow_info, nullptr, TL_REQUIRES_NOTHING, nullptr,
                                    follow_tvb_tap_listener, nullptr, nullptr);
    if (err) {
        fprintf(stderr, "fuzz_dorv: tap listener: %s\n", err->str);
        abort();
    }
    if (!get_follow_by_name("DORV")) {
        fprintf(stderr, "fuzz_dorv: no follow entry for DORV\n");
        abort();
    }
    new_session();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65000)
        return -1;
    if (frame_number >= SESSION_FRAMES)
        new_session();

    static char info_tree[4096], info_none[4096];
    static char experts_tree[sizeof obs.experts];
    bool malformed;

    /* 1. Exported PDU, visible tree. */
    static GString *tree_fast = g_string_new(nullptr), *tree_careful = g_string_new(nullptr);
    size_t n = pdu_frame(data, size);
    decoding_end end;
    dissect(edt_visible, WTAP_ENCAP_WIRESHARK_UPPER_PDU, n, n, info_tree, sizeof info_tree, &malformed, tree_fast,
            nullptr, &end);
    if (malformed)
        fail("fully captured datagram marked malformed by the host (exception escaped)", data, size);
    if (end.next_header_seen && end.last_next_header == 0) {
        const long payload = long(size) - end.headers_end;
        if (obs.follow_records != 1 || long(obs.follow_bytes) != payload)
            fail("datagram decoded to its end without exactly one follow record of its payload", data, size);
        if (payload > 0 ? end.payload_start != end.headers_end || end.payload_length != payload
                        : end.payload_start != -1)
            fail("payload item is not the bytes after the last Next Header", data, size);
    } else {
        if (obs.follow_records != 0)
            fail("follow record queued for a datagram not decoded to its end", data, size);
        if (obs.experts_len == 0)
            fail("decoding stopped without an expert report", data, size);
    }
    memcpy(experts_tree, obs.experts, obs.experts_len);
    const size_t experts_tree_len = obs.experts_len;
    const int follow_records = obs.follow_records;
    const unsigned follow_bytes = obs.follow_bytes;

    /* 1a. The same frame without the shortcuts: the same everything. */
    static char info_careful[4096];
    dorv_shortcuts = false;
    n = pdu_frame(data, size);
    dissect(edt_visible, WTAP_ENCAP_WIRESHARK_UPPER_PDU, n, n, info_careful, sizeof info_careful, &malformed,
            tree_careful);
    dorv_shortcuts = true;
    if (strcmp(info_tree, info_careful) != 0)
        fail("Info column differs without the shortcuts", data, size);
    if (experts_tree_len != obs.experts_len || memcmp(experts_tree, obs.experts, obs.experts_len) != 0)
        fail("expert entries differ without the shortcuts", data, size);
    if (follow_records != obs.follow_records || follow_bytes != obs.follow_bytes)
        fail("follow records differ without the shortcuts", data, size);
    if (!g_string_equal(tree_fast, tree_careful)) {
        if (switched_on("FUZZ_DORV_VERBOSE"))
            fprintf(stderr, "with the shortcuts:\n%s\nwithout:\n%s\n", tree_fast->str, tree_careful->str);
        fail("tree differs without the shortcuts", data, size);
    }

    /* The conversation filter on this frame's packet information is made
     * through the follow entry by the host's GUI; the index and address
     * filters take no packet, so they are exercised once per input. */
    register_follow_t *follower = get_follow_by_name("DORV");
    char *f = get_follow_index_func(follower)(size, 0);
    g_free(f);

    /* 2. The same datagram without a tree: same Info, same reports. */
    dissect(edt_none, WTAP_ENCAP_WIRESHARK_UPPER_PDU, n, n, info_none, sizeof info_none, &malformed);
    if (malformed)
        fail("fully captured datagram (no tree) marked malformed by the host", data, size);
    if (strcmp(info_tree, info_none) != 0)
        fail("Info column differs with and without a tree", data, size);
    if (experts_tree_len != obs.experts_len || memcmp(experts_tree, obs.experts, obs.experts_len) != 0)
        fail("expert entries differ with and without a tree", data, size);

    /* 2a. No tree, without the shortcuts: the careful path's bounds tests
     * and tree calls change nothing either. */
    dorv_shortcuts = false;
    dissect(edt_none, WTAP_ENCAP_WIRESHARK_UPPER_PDU, n, n, info_careful, sizeof info_careful, &malformed);
    dorv_shortcuts = true;
    if (malformed || strcmp(info_tree, info_careful) != 0)
        fail("Info column differs without a tree and without the shortcuts", data, size);
    if (experts_tree_len != obs.experts_len || memcmp(experts_tree, obs.experts, obs.experts_len) != 0)
        fail("expert entries differ without a tree and without the shortcuts", data, size);

    /* 3. UDP to the Decode As port, tree built but not visible: the host
     * fakes DORV's items below its protocol item, which the shortcuts count
     * instead of adding. */
    static GString *fake_fast = g_string_new(nullptr), *fake_careful = g_string_new(nullptr);
    static char info_fake[4096], info_fake_careful[4096];
    unsigned items_fast, items_careful;
    n = udp_frame(data, size, 0x0A000001, 0x0A000002, 40001, DECODE_AS_PORT);
    dissect(edt_fake, WTAP_ENCAP_ETHERNET, n, n, info_fake, sizeof info_fake, &malformed, fake_fast, &items_fast);
    if (malformed)
        fail("datagram on the Decode As port marked malformed by the host", data, size);
    memcpy(experts_tree, obs.experts, obs.experts_len);
    const size_t experts_fake_len = obs.experts_len;

    /* 3a. The same without the shortcuts: the same Info, reports, tree and
     * count of items. */
    dorv_shortcuts = false;
    n = udp_frame(data, size, 0x0A000001, 0x0A000002, 40001, DECODE_AS_PORT);
    dissect(edt_fake, WTAP_ENCAP_ETHERNET, n, n, info_fake_careful, sizeof info_fake_careful, &malformed,
            fake_careful, &items_careful);
    dorv_shortcuts = true;
    if (strcmp(info_fake, info_fake_careful) != 0)
        fail("Info column differs without the shortcuts (tree not visible)", data, size);
    if (experts_fake_len != obs.experts_len || memcmp(experts_tree, obs.experts, obs.experts_len) != 0)
        fail("expert entries differ without the shortcuts (tree not visible)", data, size);
    if (!g_string_equal(fake_fast, fake_careful))
        fail("tree not visible differs without the shortcuts", data, size);
    if (items_fast != items_careful)
        fail("count of tree items differs without the shortcuts (tree not visible)", data, size);

    /* 4. UDP between endpoints no earlier frame used: the heuristic list. */
    endpoint_counter++;
    n = udp_frame(data, size, 0x0B000000 | (endpoint_counter & 0xFFFFFF), 0x0C000001,
                  40001 + (endpoint_counter >> 24), 40000);
    dissect(edt_visible, WTAP_ENCAP_ETHERNET, n, n, nullptr, 0, nullptr);

    /* 5. Captured shorter than reported: the host's bounds exceptions. */
    if (size > 0) {
        n = pdu_frame(data, size);
        const size_t cut = 12 + (size_t(data[size - 1]) * 7 + size) % size;
        dissect(edt_visible, WTAP_ENCAP_WIRESHARK_UPPER_PDU, n, cut, nullptr, 0, nullptr);
    }
    return 0;
}
