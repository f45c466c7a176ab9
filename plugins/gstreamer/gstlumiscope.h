/* The lumiscope element (gstlumiscope.c), registered by the plugin (plugin.c). */
#ifndef GST_LUMISCOPE_H
#define GST_LUMISCOPE_H

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_LUMISCOPE (gst_lumiscope_get_type())
G_DECLARE_FINAL_TYPE(GstLumiscope, gst_lumiscope, GST, LUMISCOPE, GstVideoFilter)

/* Registers the element "lumiscope" with the plugin. */
gboolean gst_lumiscope_register(GstPlugin *plugin);

G_END_DECLS

#endif /* GST_LUMISCOPE_H */
