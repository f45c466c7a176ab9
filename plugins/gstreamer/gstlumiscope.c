/*
 * The lumiscope GStreamer element: a video filter that replaces every frame by its heatmap (or
 * another view of the scan), optionally blended over the frame.
 *
 * Properties are read under the object lock once per frame, so a change made while playing takes
 * effect at the next frame. A new cascade path is loaded on the streaming thread before the next
 * frame is scanned; the classifier is only ever used and released there (and in start/stop, when
 * no frame is in flight).
 *
 * A cascade with tilted features gets one warning message on the bus, at its first frame scanned
 * in the specified mode (which draws and evaluates them upright; mode=detector evaluates them as
 * OpenCV does); each load of a cascade says it again.
 */
#include "gstlumiscope.h"

#include <gst/video/video.h>
#include <stdio.h>

#include "live.h"

/* Turns each incoming video frame into a picture of where the cascade's scan spends its effort,
   using live_process() for the scan and drawing. Property setters write into a settings block and
   a path guarded by the object lock. The start handler loads the classifier from that path, and
   the frame handler takes a private copy of the settings, reloads the cascade if the path was set
   again, and renders into the output buffer. Start has to succeed before frames arrive, since it
   supplies the first classifier; stop releases it, while path and settings stay for the next
   start. */
GST_DEBUG_CATEGORY_STATIC(gst_lumiscope_debug);
#define GST_CAT_DEFAULT gst_lumiscope_debug

#define DEFAULT_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
/* The factor divides the frame height: with factor 12, a frame 480 lines high is scanned with
   windows from 40 pixels upward. */
#define DEFAULT_MIN_FACE_FACTOR LIVE_DEFAULT_MIN_FACE_FACTOR
#define DEFAULT_VIEW LIVE_VIEW_HEATMAP
#define DEFAULT_COLORMAP LUMISCOPE_COLORMAP_PLASMA
#define DEFAULT_OVERLAY 1.0
#define DEFAULT_THREADS 0
#define DEFAULT_MIN_NEIGHBORS 3

/* GObject casts between the instance and its parent types, so parent has to stay the first member.
   The remaining fields fall into two groups by which thread may touch them, and a new field should
   join the group whose rule it can keep. */
struct _GstLumiscope {
  GstVideoFilter parent;

  /* Under the object lock. */
  gchar *cascade;
  /* Raised by the property setter and lowered by whoever copies the path for loading, always under
     the lock, so a path set at any moment is noticed by the next start or frame. */
  gboolean cascade_changed;
  /* Held as one plain struct so that the frame handler can copy it whole and scan with a
     consistent set of values. */
  live_settings settings;

  /* The streaming thread's (and start/stop's). */
  HaarClassifier *classifier;
  /* What is said of the loaded cascade's tilted features at its first frame in the specified
     mode, then NULL; NULL from the start for a cascade without them. */
  gchar *tilted_notice;
};

/* GObject reserves property id 0, so the real ids start at 1 behind PROP_0. */
enum {
  PROP_0,
  PROP_CASCADE,
  PROP_MIN_FACE_FACTOR,
  PROP_VIEW,
  PROP_COLORMAP,
  PROP_OVERLAY,
  PROP_THREADS,
  PROP_MIN_NEIGHBORS,
  PROP_MODE
};

/* These are packed formats with the whole picture in plane 0, the only plane handed to
   live_process(). A format added here also needs a case in gst_lumiscope_layout(), whose default
   would read it as 3-byte RGB. */
#define LUMISCOPE_FORMATS "{ RGB, BGR, RGBA, BGRA, RGBx, BGRx }"

/* Both pads offer the same list, and the class overrides no caps conversion, so GstBaseTransform
   negotiates identical caps on input and output. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(LUMISCOPE_FORMATS)));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(LUMISCOPE_FORMATS)));

/* Generates the type function and the gst_lumiscope_parent_class pointer that finalize chains
   through, and expects gst_lumiscope_init and gst_lumiscope_class_init under exactly these names. */
G_DEFINE_TYPE(GstLumiscope, gst_lumiscope, GST_TYPE_VIDEO_FILTER)

#define GST_TYPE_LUMISCOPE_VIEW (gst_lumiscope_view_get_type())
static GType gst_lumiscope_view_get_type(void) {
  static GType type = 0;
  /* The table is static because g_enum_register_static() keeps the pointer instead of copying the
     entries. The third column is the nick users write in a pipeline, as in view=stages, so
     changing one breaks existing pipelines. The all-zero entry ends the table. */
  static const GEnumValue values[] = {
      {LIVE_VIEW_HEATMAP, "The heatmap in the colour map", "heatmap"},
      {LIVE_VIEW_LEVELS, "The heatmap's grey levels, as grey", "levels"},
      {LIVE_VIEW_DRAWING,
       "The drawing before normalisation, from its minimum (the map's start) to its maximum (its "
       "end) in the library's 256 levels, as the command-line tool shows it",
       "drawing"},
      {LIVE_VIEW_WORK,
       "Weak classifiers evaluated per pixel, from none (the map's start) to the frame's most (its "
       "end)",
       "work"},
      {LIVE_VIEW_DETECTIONS,
       "The frame with the accepted windows (grouped by min-neighbors) outlined in the colour "
       "map's last colour",
       "detections"},
      {LIVE_VIEW_STAGES,
       "Per pixel, the most stages passed by a window of the smallest size covering it, from none "
       "(the map's start) to all (its end)",
       "stages"},
      {0, NULL, NULL}};
  /* The type name may be registered only once per process. The first thread to get here registers
     it while others wait, and the nonzero type stored by g_once_init_leave() makes later calls
     skip the block. */
  if (g_once_init_enter(&type)) {
    GType t = g_enum_register_static("GstLumiscopeView", values);
    g_once_init_leave(&type, t);
  }
  return type;
}

#define GST_TYPE_LUMISCOPE_MODE (gst_lumiscope_mode_get_type())
static GType gst_lumiscope_mode_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {LUMISCOPE_MODE_SPECIFIED,
       "The library's own evaluation: features compared with their thresholds unnormalised, at "
       "every window position",
       "specified"},
      {LUMISCOPE_MODE_DETECTOR,
       "OpenCV's detectMultiScale evaluation: windows normalised by their standard deviation, "
       "scales 1.2 apart; its detections are OpenCV's",
       "detector"},
      {0, NULL, NULL}};
  if (g_once_init_enter(&type)) {
    GType t = g_enum_register_static("GstLumiscopeMode", values);
    g_once_init_leave(&type, t);
  }
  return type;
}

#define GST_TYPE_LUMISCOPE_COLORMAP (gst_lumiscope_colormap_get_type())
static GType gst_lumiscope_colormap_get_type(void) {
  static GType type = 0;
  /* Two entries share one value on purpose. GLib looks a value up by taking the first match, so
     the hyphenated entry has to stay ahead of its alias to remain the name that is reported. */
  static const GEnumValue values[] = {
      {LUMISCOPE_COLORMAP_PLASMA, "matplotlib's plasma", "plasma"},
      {LUMISCOPE_COLORMAP_VIRIDIS, "matplotlib's viridis", "viridis"},
      {LUMISCOPE_COLORMAP_NIPY_SPECTRAL, "matplotlib's nipy_spectral", "nipy-spectral"},
      /* matplotlib's spelling, taken as well; the value reads back as nipy-spectral */
      {LUMISCOPE_COLORMAP_NIPY_SPECTRAL, "matplotlib's nipy_spectral (as nipy-spectral)",
       "nipy_spectral"},
      {LUMISCOPE_COLORMAP_BINARY, "A grey ramp, black to white", "binary"},
      {0, NULL, NULL}};
  if (g_once_init_enter(&type)) {
    GType t = g_enum_register_static("GstLumiscopeColormap", values);
    g_once_init_leave(&type, t);
  }
  return type;
}

/* Loads `path` as the classifier in use; posts an error naming the path and the cause. */
static gboolean gst_lumiscope_load(GstLumiscope *self, const gchar *path) {
  char message[512];
  /* The new classifier is loaded before the old one is released, so a failure returns with the
     previous classifier and its notice still in place. */
  HaarClassifier *classifier = lumiscope_classifier_load(path, message, sizeof message);
  if (!classifier) {
    /* The file is tested only after loading has failed, to choose between a "not found" error and
       one about the contents. */
    if (!g_file_test(path, G_FILE_TEST_EXISTS))
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Cascade file %s not found", path),
                        ("%s", message));
    else
      GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Cannot load the cascade: %s", message),
                        ("%s", message));
    return FALSE;
  }
  GST_INFO_OBJECT(self, "loaded cascade %s", path);
  lumiscope_classifier_free(self->classifier);
  self->classifier = classifier;
  char notice[1024];
  /* The old notice describes the cascade just replaced. It is dropped first because
     live_tilted_notice() writes nothing for a cascade without tilted features, and the stale text
     would otherwise be posted for the new one. */
  g_clear_pointer(&self->tilted_notice, g_free);
  if (live_tilted_notice(classifier, path, "mode=detector", notice, sizeof notice))
    self->tilted_notice = g_strdup(notice);
  return TRUE;
}

/* Runs on whichever thread sets the property, possibly during a scan, so it only records values
   under the lock. GObject checks a value against its param spec before calling this, so ranges are
   not tested again here. */
static void gst_lumiscope_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
  GstLumiscope *self = GST_LUMISCOPE(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_CASCADE:
      g_free(self->cascade);
      self->cascade = g_value_dup_string(value);
      /* A NULL string selects the default path, so self->cascade is never NULL and the loaders can
         pass it on unchecked. */
      if (!self->cascade) self->cascade = g_strdup(DEFAULT_CASCADE);
      /* Only flagged here: loading now would replace the classifier while the streaming thread may
         be using it. */
      self->cascade_changed = TRUE;
      break;
    case PROP_MIN_FACE_FACTOR:
      self->settings.min_face_factor = g_value_get_uint(value);
      break;
    case PROP_VIEW:
      /* The param spec admits only values registered in the enum table, so the cast yields a known
         view. */
      self->settings.view = (live_view)g_value_get_enum(value);
      break;
    case PROP_COLORMAP:
      self->settings.colormap = (uint32_t)g_value_get_enum(value);
      break;
    case PROP_OVERLAY:
      self->settings.overlay = g_value_get_double(value);
      break;
    case PROP_THREADS:
      self->settings.threads = g_value_get_uint(value);
      break;
    case PROP_MIN_NEIGHBORS:
      self->settings.min_neighbors = g_value_get_uint(value);
      break;
    case PROP_MODE:
      self->settings.mode = (uint32_t)g_value_get_enum(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_lumiscope_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
  GstLumiscope *self = GST_LUMISCOPE(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_CASCADE:
      /* g_value_set_string() copies the text, so the caller's string stays valid after the lock is
         released and the path is replaced. */
      g_value_set_string(value, self->cascade);
      break;
    case PROP_MIN_FACE_FACTOR:
      g_value_set_uint(value, self->settings.min_face_factor);
      break;
    case PROP_VIEW:
      g_value_set_enum(value, (gint)self->settings.view);
      break;
    case PROP_COLORMAP:
      g_value_set_enum(value, (gint)self->settings.colormap);
      break;
    case PROP_OVERLAY:
      g_value_set_double(value, self->settings.overlay);
      break;
    case PROP_THREADS:
      g_value_set_uint(value, self->settings.threads);
      break;
    case PROP_MIN_NEIGHBORS:
      g_value_set_uint(value, self->settings.min_neighbors);
      break;
    case PROP_MODE:
      g_value_set_enum(value, (gint)self->settings.mode);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

/* The cascade is loaded when the element starts, so a missing or bad one fails the change to
   PAUSED with an error on the bus, before any frame. */
static gboolean gst_lumiscope_start(GstBaseTransform *trans) {
  GstLumiscope *self = GST_LUMISCOPE(trans);
  GST_OBJECT_LOCK(self);
  /* Path and flag are handled in one locked section. A path set earlier is covered by this load
     and is not loaded again at the first frame; one set just afterwards raises the flag again and
     is loaded then. */
  gchar *path = g_strdup(self->cascade);
  self->cascade_changed = FALSE;
  GST_OBJECT_UNLOCK(self);
  /* Called with the lock released, because reading the file may be slow and posting an error
     message takes the object lock itself, which is not recursive. */
  gboolean ok = gst_lumiscope_load(self, path);
  g_free(path);
  return ok;
}

/* The pointers are cleared after freeing so that finalize does not release the same objects twice.
   The path is kept, and the next start loads it again. */
static gboolean gst_lumiscope_stop(GstBaseTransform *trans) {
  GstLumiscope *self = GST_LUMISCOPE(trans);
  lumiscope_classifier_free(self->classifier);
  self->classifier = NULL;
  g_clear_pointer(&self->tilted_notice, g_free);
  return TRUE;
}

/* Formats with a padding byte share the layout of their alpha counterparts, since the fourth byte
   is only carried through. Given the pad templates, the default case is reached by plain RGB. */
static live_pixels gst_lumiscope_layout(GstVideoFormat format) {
  switch (format) {
    case GST_VIDEO_FORMAT_BGR:
      return LIVE_PIXELS_BGR;
    case GST_VIDEO_FORMAT_RGBA:
    case GST_VIDEO_FORMAT_RGBx:
      return LIVE_PIXELS_RGBA;
    case GST_VIDEO_FORMAT_BGRA:
    case GST_VIDEO_FORMAT_BGRx:
      return LIVE_PIXELS_BGRA;
    default:
      return LIVE_PIXELS_RGB;
  }
}

static GstFlowReturn gst_lumiscope_transform_frame(GstVideoFilter *filter, GstVideoFrame *in,
                                                   GstVideoFrame *out) {
  GstLumiscope *self = GST_LUMISCOPE(filter);

  GST_OBJECT_LOCK(self);
  /* The copy lets the lock go before the scan, so setting a property never waits for a frame to
     finish, and a change made during the scan cannot mix old and new values in one picture. */
  live_settings settings = self->settings;
  /* NULL means there is nothing to load. Otherwise this is a private copy, since the setter may
     free the original as soon as the lock is released. */
  gchar *new_cascade = self->cascade_changed ? g_strdup(self->cascade) : NULL;
  self->cascade_changed = FALSE;
  GST_OBJECT_UNLOCK(self);

  /* Setting the path again, even to the same file, reloads it. */
  if (new_cascade) {
    gboolean ok = gst_lumiscope_load(self, new_cascade);
    g_free(new_cascade);
    if (!ok) return GST_FLOW_ERROR;
  }

  char message[256];
  /* The strides are passed because rows can be padded: 5 RGB pixels take 15 bytes but usually
     occupy a 16-byte row. The layout is read from the input alone, as the output has the same
     caps. */
  int status = live_process(
      self->classifier, &settings, (uint32_t)GST_VIDEO_FRAME_WIDTH(in),
      (uint32_t)GST_VIDEO_FRAME_HEIGHT(in), gst_lumiscope_layout(GST_VIDEO_FRAME_FORMAT(in)),
      GST_VIDEO_FRAME_PLANE_DATA(in, 0), (size_t)GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
      GST_VIDEO_FRAME_PLANE_DATA(out, 0), (size_t)GST_VIDEO_FRAME_PLANE_STRIDE(out, 0), message,
      sizeof message);
  /* A failed scan leaves the output buffer unwritten, so the frame is not passed on: the error
     goes to the bus and the flow return stops the stream. */
  if (status != LUMISCOPE_OK) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Scanning a frame failed: %s", message),
                      ("lumiscope_scan: %s (%s)", lumiscope_status_name(status), message));
    return GST_FLOW_ERROR;
  }
  /* Tests the mode this frame was scanned with, not the current property. In detector mode the
     notice stays pending, and it is posted if the mode is later switched to specified. Clearing it
     afterwards keeps it to one message per load. */
  if (settings.mode == LUMISCOPE_MODE_SPECIFIED && self->tilted_notice) {
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("%s", self->tilted_notice), (NULL));
    g_clear_pointer(&self->tilted_notice, g_free);
  }
  return GST_FLOW_OK;
}

/* Chains up last, because the parent's finalize ends the life of the instance whose fields are
   released here. */
static void gst_lumiscope_finalize(GObject *object) {
  GstLumiscope *self = GST_LUMISCOPE(object);
  lumiscope_classifier_free(self->classifier);
  g_free(self->tilted_notice);
  g_free(self->cascade);
  G_OBJECT_CLASS(gst_lumiscope_parent_class)->finalize(object);
}

static void gst_lumiscope_class_init(GstLumiscopeClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass *filter_class = GST_VIDEO_FILTER_CLASS(klass);

  gobject_class->set_property = gst_lumiscope_set_property;
  gobject_class->get_property = gst_lumiscope_get_property;
  gobject_class->finalize = gst_lumiscope_finalize;

  /* G_PARAM_STATIC_STRINGS makes GObject keep the name and description pointers, so these have to
     be string literals or otherwise outlive the class. */
  const GParamFlags flags =
      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      gobject_class, PROP_CASCADE,
      g_param_spec_string("cascade", "Cascade",
                          "Path of the Haar cascade (OpenCV cascade-trainer XML); a new path is "
                          "loaded before the next frame",
                          DEFAULT_CASCADE, flags));
  /* The lower bound of 1 keeps zero from reaching the division of the frame height. */
  g_object_class_install_property(
      gobject_class, PROP_MIN_FACE_FACTOR,
      g_param_spec_uint("min-face-factor", "Minimum face factor",
                        "The frame height divided by it is the smallest window size: larger "
                        "values look for smaller things and take longer",
                        1, 10000, DEFAULT_MIN_FACE_FACTOR, flags));
  g_object_class_install_property(gobject_class, PROP_VIEW,
                                  g_param_spec_enum("view", "View", "What the output shows",
                                                    GST_TYPE_LUMISCOPE_VIEW, DEFAULT_VIEW, flags));
  g_object_class_install_property(
      gobject_class, PROP_COLORMAP,
      g_param_spec_enum("colormap", "Colour map",
                        "Colour map of the heatmap, drawing and work views and of the detection "
                        "boxes",
                        GST_TYPE_LUMISCOPE_COLORMAP, DEFAULT_COLORMAP, flags));
  g_object_class_install_property(
      gobject_class, PROP_OVERLAY,
      g_param_spec_double("overlay", "Overlay",
                          "Blend of the view over the frame: 0 is the frame (which is then not "
                          "scanned), 1 the view alone (the detections view is always drawn over "
                          "the frame)",
                          0.0, 1.0, DEFAULT_OVERLAY, flags));
  g_object_class_install_property(
      gobject_class, PROP_THREADS,
      g_param_spec_uint("threads", "Threads",
                        "Threads that scan one frame, the streaming thread included; 0 is one "
                        "per core available to the process",
                        0, 1024, DEFAULT_THREADS, flags));
  /* The comparison is strict: with the default of 3, a group of 4 windows is drawn and a group of
     3 is not. */
  g_object_class_install_property(
      gobject_class, PROP_MIN_NEIGHBORS,
      g_param_spec_uint("min-neighbors", "Minimum neighbours",
                        "Detections view: a group of similar accepted windows is drawn when it "
                        "has more than this many windows (0 draws every accepted window)",
                        0, 1000, DEFAULT_MIN_NEIGHBORS, flags));
  g_object_class_install_property(
      gobject_class, PROP_MODE,
      g_param_spec_enum("mode", "Mode", "How the cascade is evaluated", GST_TYPE_LUMISCOPE_MODE,
                        LUMISCOPE_MODE_SPECIFIED, flags));

  gst_element_class_set_static_metadata(
      element_class, "Haar cascade heatmap", "Filter/Effect/Video/Analyzer",
      "Shows where a Haar cascade spends its work on every frame, as a false-colour heatmap",
      "The lumiscope developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  transform_class->start = GST_DEBUG_FUNCPTR(gst_lumiscope_start);
  transform_class->stop = GST_DEBUG_FUNCPTR(gst_lumiscope_stop);
  /* Implementing transform_frame rather than the in-place variant gives separate input and output
     frames, which GstVideoFilter maps before the call and unmaps after it. */
  filter_class->transform_frame = GST_DEBUG_FUNCPTR(gst_lumiscope_transform_frame);

  gst_type_mark_as_plugin_api(GST_TYPE_LUMISCOPE_VIEW, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_LUMISCOPE_COLORMAP, 0);
}

/* The properties are not construct properties, so GObject does not apply their declared defaults.
   They are set here from the same macros that class_init uses, which keeps the advertised defaults
   and the real ones equal. */
static void gst_lumiscope_init(GstLumiscope *self) {
  self->cascade = g_strdup(DEFAULT_CASCADE);
  self->settings.min_face_factor = DEFAULT_MIN_FACE_FACTOR;
  self->settings.view = DEFAULT_VIEW;
  self->settings.colormap = DEFAULT_COLORMAP;
  self->settings.overlay = DEFAULT_OVERLAY;
  self->settings.threads = DEFAULT_THREADS;
  self->settings.min_neighbors = DEFAULT_MIN_NEIGHBORS;
  self->settings.mode = LUMISCOPE_MODE_SPECIFIED;
  /* Late frames are dropped before they are scanned (GstBaseTransform's QoS). */
  gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean gst_lumiscope_register(GstPlugin *plugin) {
  /* The debug category has to be initialised before any element logs to it, hence before
     registration makes the element available. */
  GST_DEBUG_CATEGORY_INIT(gst_lumiscope_debug, "lumiscope", 0, "lumiscope heatmap filter");
  /* GST_RANK_NONE keeps automatic plugging from choosing the element; a pipeline has to name it. */
  return gst_element_register(plugin, "lumiscope", GST_RANK_NONE, GST_TYPE_LUMISCOPE);
}
