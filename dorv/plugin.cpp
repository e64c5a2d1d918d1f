/* plugin.cpp
 * The exports through which Wireshark's plugin loader accepts the DORV
 * dissector, and the record that hands it the registration routines.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include <epan/proto.h>
#include <wsutil/plugins.h>
#include <ws_version.h>

static_assert(WIRESHARK_VERSION_MAJOR == 4 && WIRESHARK_VERSION_MINOR == 4,
              "the DORV plugin is built for the Wireshark 4.4 series");

/* The build hands in the project version (CMakeLists.txt). */
#ifndef DORV_PLUGIN_VERSION
#error "DORV_PLUGIN_VERSION must be defined by the build"
#endif

/* Defined in packet-dorv.cpp. */
void proto_register_dorv(void);
void proto_reg_handoff_dorv(void);

/* Declared first with WS_DLL_PUBLIC (which carries "extern"): a namespace-scope
 * const would otherwise have internal linkage and never be exported. */
extern "C" {
WS_DLL_PUBLIC const char plugin_version[];
WS_DLL_PUBLIC const int plugin_want_major;
WS_DLL_PUBLIC const int plugin_want_minor;
WS_DLL_PUBLIC uint32_t plugin_describe(void);
WS_DLL_PUBLIC void plugin_register(void);
}

const char plugin_version[] = DORV_PLUGIN_VERSION;
/* The loader accepts the module only in the series it was compiled against. */
const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
const int plugin_want_minor = WIRESHARK_VERSION_MINOR;

uint32_t plugin_describe(void)
{
    return WS_PLUGIN_DESC_DISSECTOR;
}

void plugin_register(void)
{
    static proto_plugin plug_dorv;

    plug_dorv.register_protoinfo = proto_register_dorv;
    plug_dorv.register_handoff = proto_reg_handoff_dorv;
    proto_register_plugin(&plug_dorv);
}
