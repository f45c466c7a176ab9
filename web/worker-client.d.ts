// Types of lumiscope's worker API (worker-client.js): index.js's API with every call a promise.
import type { CascadeInfo, Colormap, CreateOptions, Frame, ScanOptions, ScanResult } from './index.js';

export interface WorkerCreateOptions extends CreateOptions {
  /** The worker script; default: worker.js beside worker-client.js. */
  workerUrl?: string | URL;
}

export interface WorkerScanOptions extends Omit<ScanOptions, 'onProgress'> {
  /** Called on the page with the worker's progress reports. */
  onProgress?: (done: number, total: number) => void;
  /** Hand the frame's buffer to the worker (default true; it is detached afterwards). */
  transfer?: boolean;
}

export interface WorkerScanResult extends ScanResult {
  /** The scan's time in the worker, in milliseconds. */
  scanMs: number;
}

export interface WorkerCascade {
  readonly info: CascadeInfo;
  /** Rejects with the library's message and `code`; with the signal's reason when aborted. */
  scan(image: ImageData | Frame, options?: WorkerScanOptions): Promise<WorkerScanResult>;
  free(): Promise<void>;
}

export interface WorkerLumiscope {
  readonly threaded: boolean;
  readonly maxThreads: number;
  readonly version: string;
  readonly crossOriginIsolated: boolean;
  loadCascade(xml: Uint8Array | ArrayBuffer | ArrayBufferView | string): Promise<WorkerCascade>;
  colormapTable(colormap?: Colormap): Promise<Uint8Array>;
  terminate(): void;
}

export function createLumiscopeWorker(options?: WorkerCreateOptions): Promise<WorkerLumiscope>;
