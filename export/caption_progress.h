// The progress bar of the progress window: it paints itself, a filled part,
// the rest, and a caption whose letters change colour where they cross from
// one part to the other.
#pragma once

#include "platform/ui/controls.h"

#include <cstdint>
#include <string>

class CCaptionProgressCtrl : public zur::CProgressCtrl {
public:
    CCaptionProgressCtrl();
    ~CCaptionProgressCtrl() override;

    // Position, range and step are the object's own; the underlying
    // control's are never used.
    void SetRange(std::int32_t lower, std::int32_t upper);
    void GetRange(std::int32_t& lower, std::int32_t& upper) const;
    // The previous position, or -1 without a window.
    std::int32_t SetPos(std::int32_t pos);
    std::int32_t StepIt();
    std::int32_t SetStep(std::int32_t step);
    void SetShowCaption(bool on);
    void SetBarColor(zur::COLORREF color) { m_barColor = color; }
    void SetCaptionColorOnBar(zur::COLORREF color) { m_captionColorOnBar = color; }
    void SetCaptionColorOnBackground(zur::COLORREF color) { m_captionColorOnBack = color; }

protected:
    const zur::CMessageMap* GetMessageMap() const override;

    std::int32_t m_pos = 0;
    std::int32_t m_step = 1;
    std::int32_t m_upper = 100;
    std::int32_t m_lower = 0;
    std::string m_caption;
    int m_showCaption = 1;
    std::int32_t m_barPixels = -1;
    zur::COLORREF m_barColor;
    zur::COLORREF m_backColor;
    zur::COLORREF m_captionColorOnBack;
    zur::COLORREF m_captionColorOnBar;

private:
    bool OnEraseBkgnd(zur::CDC* dc);
    void OnPaint();
    void OnSize(unsigned type, int cx, int cy);
    zur::LRESULT OnSetText(zur::WPARAM wParam, zur::LPARAM lParam);
    zur::LRESULT OnGetText(zur::WPARAM wParam, zur::LPARAM lParam);

    double Fraction() const;
    std::int32_t FilledWidth(int clientWidth) const;
};
