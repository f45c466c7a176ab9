// Types of lumiscope's JavaScript API (index.js).

export type View = 'heatmap' | 'levels' | 'drawing' | 'work' | 'windows' | 'detections' | 'stages';
export type Colormap = 'plasma' | 'viridis' | 'nipy_spectral' | 'binary';
export type Layout = 'rgb' | 'bgr' | 'rgba' | 'bgra' | 'grey';

export interface CreateOptions {
  /** The most threads one scan may use: above 1 (where threadsAvailable()) starts the threaded
   * module with that many threads less the caller's. 'auto': one per processor. Default 1. */
  threads?: number | 'auto';
  /** Where the dist/ files are; default: dist/ beside index.js. */
  baseUrl?: string | URL;
}

/** A frame: ImageData, or pixels in a layout (default: from the data's length), rows `stride`
 * bytes apart (default: none between them). */
export interface Frame {
  width: number;
  height: number;
  data: Uint8Array | Uint8ClampedArray | ArrayBuffer | ArrayBufferView;
  layout?: Layout;
  stride?: number;
}

export interface ScanOptions {
  /** The frame height divided by it is the first window size. Default 12. */
  minFaceFactor?: number;
  /** The views to compute and return, or 'all'. Default ['heatmap']. A view computed only for
   * options.render's picture is not returned. */
  views?: View[] | 'all';
  colormap?: Colormap;
  /** Only stages first <= s < end draw (from 0). */
  stages?: [first?: number, end?: number];
  /** The default mode scans only the window sizes min <= s <= max. */
  windowSizes?: [min?: number, max?: number];
  /** 'specified' (scan_image's evaluation, the default) or 'detector' (OpenCV 4.6's). */
  mode?: 'specified' | 'detector';
  /** Threads this scan may use, capped at the module's maxThreads (its default). */
  threads?: number;
  minNeighbors?: number;
  groupEps?: number;
  /** Detector mode: the scale step and the window sizes in frame pixels. */
  scaleFactor?: number;
  minSize?: number;
  maxSize?: number;
  /** Called on the calling thread with window positions done so far and the scan's total. */
  onProgress?: (done: number, total: number) => void;
  /** Checked before the scan and at every progress report; an aborted scan throws its reason. */
  signal?: AbortSignal;
  /** A picture of the result drawn by the library (lumiscope_render), as the command-line tool
   * draws its views: result.picture. The view it reads is computed with the others. */
  render?: RenderOptions;
}

export type PictureView = 'heatmap' | 'levels' | 'drawing' | 'work' | 'stages' | 'detections';

export interface RenderOptions {
  /** Default 'heatmap'. */
  view?: PictureView;
  /** Default 'plasma'. */
  colormap?: Colormap;
  /** The view's weight over the frame, 0 .. 1 (default 1: the view alone). */
  overlay?: number;
}

export interface ImageDataLike {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

export interface Pass {
  windowSize: number;
  scale: number;
  resampledWidth: number;
  resampledHeight: number;
  columns: number;
  rows: number;
  accepted: number;
  rejected: number;
  weakEvaluations: number;
  /** With the 'windows' view: per window (y * columns + x), stages passed and score. */
  stages?: Uint32Array;
  scores?: Float64Array;
}

export interface Detection {
  x: number;
  y: number;
  width: number;
  height: number;
  pass: number;
  neighbors: number;
}

export interface ScanResult {
  width: number;
  height: number;
  stageCount: number;
  accepted: number;
  rejected: number;
  drawingMin: number;
  drawingMax: number;
  /** The heatmap, RGBA and opaque (ImageData where the context has it). */
  heatmap?: ImageData | ImageDataLike;
  /** The heatmap as the library gives it: 3 bytes a pixel, RGB (made from `heatmap` when first
   * read). */
  readonly heatmapRgb?: Uint8Array;
  levels?: Uint8Array;
  drawing?: Int32Array;
  work?: BigUint64Array;
  stages?: Uint32Array;
  passes: Pass[];
  detections?: Detection[];
  /** With options.render: the picture, RGBA (ImageData where the context has it). The heatmap's
   * picture over no frame in the scan's own colour map is the heatmap object itself. */
  picture?: ImageData | ImageDataLike;
}

export interface CascadeInfo {
  windowWidth: number;
  windowHeight: number;
  stageCount: number;
  layout: 'trainer' | 'older';
  weakCount: number;
  featureCount: number;
  tiltedCount: number;
}

export interface Cascade {
  readonly info: CascadeInfo;
  /** Throws an Error with the library's message (and `code`, its status name) when the scan
   * fails, and the signal's reason when it was aborted. */
  scan(image: ImageData | Frame, options?: ScanOptions): ScanResult;
  /** Releases the cascade; freeing twice does nothing. */
  free(): void;
}

export interface Lumiscope {
  readonly threaded: boolean;
  readonly maxThreads: number;
  readonly version: string;
  /** Throws an Error with the library's message when the cascade is refused. */
  loadCascade(xml: Uint8Array | ArrayBuffer | ArrayBufferView | string): Cascade;
  /** The colour map's 256 colours, 3 bytes each. */
  colormapTable(colormap?: Colormap): Uint8Array;
}

export function createLumiscope(options?: CreateOptions): Promise<Lumiscope>;
/** Whether this context can run the threaded module (SharedArrayBuffer: cross-origin isolated). */
export function threadsAvailable(): boolean;
/** Gives a result whose heatmap is RGBA its heatmapRgb, made from it when first read. */
export function withHeatmapRgb<T extends { heatmap?: ImageData | ImageDataLike }>(result: T): T;
