/* The GStreamer plugin "lumiscope", holding the element of the same name. lumiscope is released
   under the MIT licence (LICENSE), which GStreamer's list of licences spells "MIT/X11". */
#include "gstlumiscope.h"
#include "lumiscope.h"

#define PACKAGE "lumiscope"

static gboolean plugin_init(GstPlugin *plugin) { return gst_lumiscope_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lumiscope,
                  "Haar cascade heatmaps of live video", plugin_init, LUMISCOPE_VERSION, "MIT/X11",
                  "lumiscope", "lumiscope")
