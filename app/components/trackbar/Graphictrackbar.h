// TGraphicTrackBar: a slider whose limits, position and selection are signed
// 64-bit values (100 ns units or bytes of long files). It draws a sunken bar
// with a coloured selection or a raised volume wedge, and a square or a
// shaded round thumb. With EnableTrackRangeChange, Ctrl + mouse wheel zooms
// into a window of the range around the position (the track range).
//
// Min and Max read the visible window; SetMin and SetMax set the clamping
// limits and the window alike and show the whole range again.
//
// The face shading (light from the upper left, towards the viewer) is shared
// with the elliptical button: LightAttenuation, CalcRGBAtten and Round45
// never convert a NaN or an out-of-range float to an integer.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>

#include "common/Controls.h"

namespace orvex {

enum TTrackBarKind { tkNormal, tkRaise, tkLow };
enum TTrackTickKind { ttSquare, ttRound };
enum TTrackBarOrientation { trHorizontal, trVertical };

class TGraphicTrackBar : public QWidget {
 public:
  explicit TGraphicTrackBar(QWidget *parent = nullptr);

  // ---- Shading shared with the elliptical button ----
  // Halves away from zero; NaN gives 0, values beyond int are limited.
  static int Round45(double x);
  // Each channel c becomes c + Round45(c x a), limited to 0..255.
  static TColor CalcRGBAtten(int red, int green, int blue, double a);
  // The light vector (-1, -1, 1) / sqrt(3) applied to a normal.
  static double LightAttenuation(double nx, double ny, double nz);

  TTrackBarKind Kind() const { return m_kind; }
  void SetKind(TTrackBarKind v);
  TTrackTickKind TickKind() const { return m_tickKind; }
  void SetTickKind(TTrackTickKind v);
  int TickWidth() const { return m_tickWidth; }
  void SetTickWidth(int v);  // 4 or less ignored
  int TickSize() const { return m_tickSize; }
  void SetTickSize(int v);
  int64_t Position() const { return m_position; }
  void SetPosition(int64_t v);
  int64_t Min() const { return m_winMin; }
  void SetMin(int64_t v);
  int64_t Max() const { return m_winMax; }
  void SetMax(int64_t v);
  int64_t SelStart() const { return m_selStart; }
  void SetSelStart(int64_t v);
  int64_t SelEnd() const { return m_selEnd; }
  void SetSelEnd(int64_t v);
  TColor SelColor() const { return m_selColor; }
  void SetSelColor(TColor v);
  TTrackBarOrientation Orientation() const { return m_orientation; }
  void SetOrientation(TTrackBarOrientation v);
  TColor TickColor() const { return m_tickColor; }
  void SetTickColor(TColor v);
  // The width of the visible window, -1 while the whole range shows.
  int64_t TrackRange() const { return GetTrackRange(); }
  int64_t GetTrackRange() const;
  bool EnableTrackRangeChange() const { return m_enableTrackRangeChange; }
  void SetEnableTrackRangeChange(bool v) { m_enableTrackRangeChange = v; }

  // Applies the minimum sizes (room for the tick and the bar).
  void SetBounds(int left, int top, int width, int height);
  // Zoom: widen (wheel up) or narrow (wheel down); true when it changed.
  bool ChangeTrackRange(bool widen);
  // The value (from the window min) under a pixel coordinate along the bar.
  int64_t GetPos(int c) const;

  // The shaded round face as rendered last (square, side = height, or width
  // when vertical).
  const QImage &RoundTickFace() const { return m_roundTick; }

  TNotifyEvent OnChange;
  TNotifyEvent OnTrackRangeChanged;
  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseMove, OnMouseUp;
  // Runs after the zoom handling; returns whether it handled the wheel.
  std::function<bool(QWheelEvent *)> OnMouseWheel;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

 private:
  bool TrackRangeValid() const;
  void CalMinMaxByRange(bool centre);
  void RenderTickRoundFace();
  void SetFacePixel(int x, int y, double nx, double ny, double nz);
  int TickOffset(int length) const;
  bool Horizontal() const { return m_orientation == trHorizontal; }

  TTrackBarKind m_kind = tkNormal;
  TTrackTickKind m_tickKind = ttSquare;
  TTrackBarOrientation m_orientation = trHorizontal;
  int m_tickWidth = 8;
  int m_tickSize = 1;
  int64_t m_min = 0, m_max = 10;        // clamp the position
  int64_t m_winMin = 0, m_winMax = 10;  // what shows
  int64_t m_position = 0;
  int64_t m_selStart = -1, m_selEnd = -1;
  TColor m_selColor = 0x800000;
  TColor m_tickColor = 0x808080;
  int m_tickRed = 128, m_tickGreen = 128, m_tickBlue = 128;
  int64_t m_trackRange = -1;
  bool m_enableTrackRangeChange = false;
  bool m_dragging = false;
  QImage m_roundTick;
};

}  // namespace orvex
