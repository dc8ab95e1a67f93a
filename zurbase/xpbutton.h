// The host's push-button class: a dialog attaches one to each of its push
// buttons by control id, which gives the button the host's look.
#pragma once

#include "platform/ui/controls.h"

class CXPButton : public zur::CButton {
public:
    CXPButton();
    ~CXPButton() override;

protected:
    const zur::CMessageMap* GetMessageMap() const override;

private:
    void OnPaint();
    bool OnEraseBkgnd(zur::CDC* dc);
};
