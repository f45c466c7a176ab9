// Makes a short video from one photo: a slow zoom from the whole picture towards a point of it.
//
//   lumiscope_demo_video PHOTO OUTPUT FRAMES WIDTH HEIGHT CENTRE_X CENTRE_Y ZOOM
//
// CENTRE_X and CENTRE_Y are in the photo's pixels; ZOOM is how much larger the last frame shows
// things than the first. OUTPUT is any video file OpenCV writes (.avi as Motion JPEG, else MPEG-4).
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

int main(int argc, char **argv) {
  if (argc != 9) {
    std::fprintf(
        stderr,
        "usage: lumiscope_demo_video PHOTO OUTPUT FRAMES WIDTH HEIGHT CENTRE_X CENTRE_Y ZOOM\n");
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  const std::string output = argv[2];
  const int frames = std::atoi(argv[3]);
  const cv::Size size(std::atoi(argv[4]), std::atoi(argv[5]));
  const double centre_x = std::atof(argv[6]), centre_y = std::atof(argv[7]),
               zoom = std::atof(argv[8]);
  if (photo.empty() || frames < 1 || size.width < 1 || size.height < 1 || zoom < 1) {
    std::fprintf(stderr, "lumiscope_demo_video: bad arguments or unreadable photo %s\n", argv[1]);
    return 2;
  }
  const bool avi = output.size() > 4 && output.compare(output.size() - 4, 4, ".avi") == 0;
  cv::VideoWriter writer(output,
                         avi ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                             : cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                         25, size);
  if (!writer.isOpened()) {
    std::fprintf(stderr, "lumiscope_demo_video: cannot write %s\n", output.c_str());
    return 2;
  }
  // The first frame shows the whole photo; the view's centre and scale ease towards the target.
  const double fit = std::min(double(size.width) / photo.cols, double(size.height) / photo.rows);
  for (int i = 0; i < frames; ++i) {
    const double t = frames == 1 ? 0.0 : double(i) / (frames - 1);
    const double ease = t * t * (3 - 2 * t);
    const double scale = fit * (1 + (zoom - 1) * ease);
    const double cx = photo.cols / 2.0 + (centre_x - photo.cols / 2.0) * ease;
    const double cy = photo.rows / 2.0 + (centre_y - photo.rows / 2.0) * ease;
    // Output pixel (u, v) shows photo pixel ((u - W/2) / scale + cx, (v - H/2) / scale + cy).
    const cv::Matx23d to_frame(scale, 0, size.width / 2.0 - scale * cx, 0, scale,
                               size.height / 2.0 - scale * cy);
    cv::Mat frame;
    cv::warpAffine(photo, frame, to_frame, size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    writer.write(frame);
  }
  return 0;
}
