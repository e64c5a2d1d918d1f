/* Reads a capture through libwireshark, as Wireshark's packet list does, and
 * prints what the host's conversation table holds, so that a test can
 * compare it between runs (with and without DORV_NO_SHORTCUTS):
 *
 *   first N <TAB> CONVERSATION   after frame N's first dissection
 *   again N <TAB> CONVERSATION   after the whole first pass, frame N dissected
 *                                again (the packet list's rows and selection)
 *   table <TAB> TABLE <TAB> CONVERSATION <TAB> KEY   every conversation, sorted
 *
 * where CONVERSATION is "index setup_frame last_frame handle" of the
 * conversation that find_conversation_pinfo_ro gives for the packet: what
 * the packet list reads (a row's conversation index; for the selected
 * packet, the conversation's first and last frame, between which it draws
 * the conversation's line), with the dissector that the conversation hands
 * that frame to, and, in the table, the dissector set from frame 0.
 *
 *   conversation_table [-o PREF:VALUE]... CAPTURE [PORT...]
 *
 * sets the preferences given, as tshark's -o does, and decodes the UDP ports
 * given as DORV, as tshark's -d udp.port==PORT,dorv does.  Run it as an
 * unprivileged user with WIRESHARK_PLUGIN_DIR pointing at a folder whose
 * 4.4/epan/ holds dorv.so, so that libwireshark loads the plugin as tshark
 * does.
 */

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <vector>

#include <epan/addr_resolv.h>
#include <epan/conversation.h>
#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/frame_data.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/to_str.h>
#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/privileges.h>
#include <wsutil/wmem/wmem.h>

namespace {

std::string handle_text(dissector_handle_t handle)
{
    if (handle == nullptr)
        return "-";
    const char *name = dissector_handle_get_dissector_name(handle);
    const char *description = dissector_handle_get_description(handle);
    return std::string(name ? name : "(unnamed)") + "/" + (description ? description : "");
}

std::string conversation_text(conversation_t *conv, uint32_t frame)
{
    if (conv == nullptr)
        return "none";
    return std::to_string(conv->conv_index) + " " + std::to_string(conv->setup_frame) + " " +
           std::to_string(conv->last_frame) + " " + handle_text(conversation_get_dissector(conv, frame));
}

std::string key_text(const conversation_element_t *e)
{
    std::string text;
    for (;; e++) {
        switch (e->type) {
        case CE_CONVERSATION_TYPE:
            return text + "type=" + std::to_string(e->conversation_type_val);
        case CE_ADDRESS: {
            char *a = address_to_str(nullptr, &e->addr_val);
            text += std::string("addr=") + a + " ";
            wmem_free(nullptr, a);
            break;
        }
        case CE_PORT:
            text += "port=" + std::to_string(e->port_val) + " ";
            break;
        case CE_STRING:
            text += std::string("str=") + e->str_val + " ";
            break;
        case CE_UINT:
            text += "uint=" + std::to_string(e->uint_val) + " ";
            break;
        case CE_UINT64:
            text += "uint64=" + std::to_string(e->uint64_val) + " ";
            break;
        case CE_INT:
            text += "int=" + std::to_string(e->int_val) + " ";
            break;
        case CE_INT64:
            text += "int64=" + std::to_string(e->int64_val) + " ";
            break;
        case CE_BLOB:
            text += "blob=" + std::to_string(e->blob.len) + " ";
            break;
        }
    }
}

struct table_walk {
    const char *table;
    std::vector<std::string> *lines;
};

void add_chain(void *key, void *value, void *user_data)
{
    const auto *walk = static_cast<table_walk *>(user_data);
    for (auto *conv = static_cast<conversation_t *>(value); conv; conv = conv->next)
        walk->lines->push_back(std::string("table\t") + walk->table + "\t" + conversation_text(conv, 0) + " options=" +
                               std::to_string(conv->options) + "\t" +
                               key_text(static_cast<const conversation_element_t *>(key)));
}

void add_table(void *name, void *table, void *user_data)
{
    table_walk walk = { static_cast<const char *>(name), static_cast<std::vector<std::string> *>(user_data) };
    wmem_map_foreach(static_cast<wmem_map_t *>(table), add_chain, &walk);
}

/* One pass over the capture; the frames' records are kept from the first. */
bool dissect_all(const char *path, epan_t *session, std::deque<frame_data> *frames, const char *label)
{
    int err;
    char *err_info = nullptr;
    wtap *wth = wtap_open_offline(path, WTAP_TYPE_AUTO, &err, &err_info, false);
    if (wth == nullptr) {
        fprintf(stderr, "cannot open %s: %s\n", path, err_info ? err_info : "?");
        return false;
    }
    const bool first = frames->empty();
    wtap_rec rec;
    Buffer buf;
    wtap_rec_init(&rec);
    ws_buffer_init(&buf, 1514);
    int64_t offset;
    uint32_t num = 0, cum_bytes = 0;
    nstime_t elapsed = NSTIME_INIT_ZERO;
    const frame_data *ref = nullptr;
    while (wtap_read(wth, &rec, &buf, &err, &err_info, &offset)) {
        num++;
        if (first) {
            frames->emplace_back();
            frame_data_init(&frames->back(), num, &rec, offset, cum_bytes);
        }
        frame_data *fd = &(*frames)[num - 1];
        if (first)
            frame_data_set_before_dissect(fd, &elapsed, &ref, num > 1 ? &(*frames)[num - 2] : nullptr);
        epan_dissect_t edt;
        epan_dissect_init(&edt, session, true, false);
        tvbuff_t *tvb = tvb_new_real_data(ws_buffer_start_ptr(&buf), fd->cap_len, fd->cap_len);
        epan_dissect_run(&edt, wtap_file_type_subtype(wth), &rec, tvb, fd, nullptr);
        if (first)
            frame_data_set_after_dissect(fd, &cum_bytes);
        printf("%s %" PRIu32 "\t%s\n", label, num,
               conversation_text(find_conversation_pinfo_ro(&edt.pi, 0), num).c_str());
        epan_dissect_cleanup(&edt);
        wtap_rec_reset(&rec);
    }
    wtap_rec_cleanup(&rec);
    ws_buffer_free(&buf);
    wtap_close(wth);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    std::vector<char *> prefs_given;
    for (; arg + 1 < argc && strcmp(argv[arg], "-o") == 0; arg += 2)
        prefs_given.push_back(argv[arg + 1]);
    if (arg >= argc) {
        fprintf(stderr, "usage: %s [-o PREF:VALUE]... CAPTURE [PORT...]\n", argv[0]);
        return 2;
    }
    init_process_policies();
    if (char *err = configuration_init(argv[0], nullptr)) {
        fprintf(stderr, "configuration_init: %s\n", err);
        return 1;
    }
    wtap_init(false);
    if (!epan_init(nullptr, nullptr, true))
        return 1;
    epan_load_settings();
    for (char *pref : prefs_given) {
        char *errmsg = nullptr;
        if (prefs_set_pref(pref, &errmsg) != PREFS_SET_OK) {
            fprintf(stderr, "cannot set %s: %s\n", pref, errmsg ? errmsg : "");
            return 2;
        }
    }
    prefs_apply_all();
    dissector_handle_t dorv = find_dissector("dorv");
    if (dorv == nullptr) {
        fprintf(stderr, "no dorv dissector registered (plugin not loaded?)\n");
        return 1;
    }
    const char *capture = argv[arg];
    for (int i = arg + 1; i < argc; i++)
        dissector_change_uint("udp.port", static_cast<uint32_t>(atoi(argv[i])), dorv);

    static const struct packet_provider_funcs funcs = {};
    epan_t *session = epan_new(nullptr, &funcs);
    std::deque<frame_data> frames;
    if (!dissect_all(capture, session, &frames, "first") || !dissect_all(capture, session, &frames, "again"))
        return 1;

    std::vector<std::string> lines;
    wmem_map_foreach(get_conversation_hashtables(), add_table, &lines);
    std::sort(lines.begin(), lines.end());
    for (const std::string &line : lines)
        printf("%s\n", line.c_str());

    for (frame_data &fd : frames)
        frame_data_destroy(&fd);
    epan_free(session);
    epan_cleanup();
    return 0;
}
