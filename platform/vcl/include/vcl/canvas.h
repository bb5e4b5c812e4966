// The class library's canvas over a QPainter: a pen, a brush and a font as
// state, raster operations, edges and text.
//
// TCanvas paints on whatever the painter paints on (a widget in paintEvent,
// a QImage). Raster operations other than copy need a raster target (a
// QImage, or a widget on a raster backend: offscreen and xcb are).
// Coordinates are pixels; rectangles are (left, top, right, bottom) with
// right and bottom exclusive, as on Windows.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>
#include <vector>

#include "win32/types.h"

// Raster operations (SetROP2).
#ifndef R2_BLACK
#define R2_BLACK 1
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_COPYPEN 13
#define R2_WHITE 16
#endif
// DrawEdge.
#ifndef BDR_RAISEDOUTER
#define BDR_RAISEDOUTER 0x0001
#define BDR_SUNKENOUTER 0x0002
#define BDR_RAISEDINNER 0x0004
#define BDR_SUNKENINNER 0x0008
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_ETCHED (BDR_SUNKENOUTER | BDR_RAISEDINNER)
#define EDGE_BUMP (BDR_RAISEDOUTER | BDR_SUNKENINNER)
#define BF_LEFT 0x0001
#define BF_TOP 0x0002
#define BF_RIGHT 0x0004
#define BF_BOTTOM 0x0008
#define BF_RECT (BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM)
#endif

namespace vcl {

// A Windows rectangle: right and bottom exclusive.
inline QRect WinRect(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

enum class TPenStyle { Solid, Dash, Dot, Clear };
enum class TBrushStyle { Solid, Clear };

struct TPen {
  QColor Color = Qt::black;
  int Width = 1;
  TPenStyle Style = TPenStyle::Solid;
  int Mode = R2_COPYPEN;
};
struct TBrush {
  QColor Color = Qt::white;
  TBrushStyle Style = TBrushStyle::Solid;
};

class TCanvas {
 public:
  explicit TCanvas(QPainter &painter) : m_p(painter) {}

  TPen Pen;
  TBrush Brush;
  QFont Font;
  QColor FontColor = Qt::black;

  QPainter &Painter() { return m_p; }

  void MoveTo(int x, int y) { m_pen = QPoint(x, y); }
  // The line excludes its end point, as on Windows.
  void LineTo(int x, int y);
  void Rectangle(const QRect &r);   // outline with Pen, filled with Brush
  void FillRect(const QRect &r);    // Brush only
  void FrameRect(const QRect &r);   // one-pixel frame in the Brush colour
  void Ellipse(const QRect &r);
  void RoundRect(const QRect &r, int rx, int ry);
  void Polygon(const std::vector<QPoint> &points);
  void Polyline(const std::vector<QPoint> &points);
  void DrawFocusRect(const QRect &r);  // dotted inverted frame
  // Raised or sunken 3-D edges in the system's button colours.
  void DrawEdge(const QRect &r, UINT edge, UINT flags);

  void TextOut(int x, int y, const QString &text);  // top-left at (x, y); Brush fills behind unless Clear
  // Text clipped to r; flags: Qt alignment flags.
  void TextRect(const QRect &r, const QString &text, int flags = Qt::AlignLeft | Qt::AlignVCenter);
  int TextWidth(const QString &text) const;
  int TextHeight(const QString &text) const;

  void Draw(int x, int y, const QImage &image);
  void StretchDraw(const QRect &r, const QImage &image);

  QColor Pixel(int x, int y) const;  // only on a QImage target
  void SetPixel(int x, int y, const QColor &color);

 private:
  void Apply(bool fill);
  QPainter &m_p;
  QPoint m_pen;
};

}  // namespace vcl
