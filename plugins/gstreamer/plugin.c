/* The GStreamer plugin "lumiscope", holding the element of the same name. */
#include "gstlumiscope.h"
#include "lumiscope.h"

#define PACKAGE "lumiscope"

static gboolean plugin_init(GstPlugin *plugin) { return gst_lumiscope_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lumiscope,
                  "Haar cascade heatmaps of live video", plugin_init, LUMISCOPE_VERSION, "unknown",
                  "lumiscope", "lumiscope")
