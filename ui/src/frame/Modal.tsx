// The dialog frame. Escape, a press on the backdrop and the close button
// call onClose; only the newest open layer (a Modal, or a view over the
// whole window such as the PDF viewer) reacts to Escape.
import { useCallback, useEffect, useId, useRef, type ReactNode } from 'react';
import { X } from 'lucide-react';

const openLayers: number[] = [];
let nextLayer = 1;

// True while any Modal or other layer is shown: the window-wide keys rest.
export function isDialogOpen(): boolean {
  return openLayers.length > 0;
}

// Registers a layer while the component is shown; answers a function that
// tells whether it is the newest one.
export function useModalLayer(): () => boolean {
  const me = useRef(0);
  useEffect(() => {
    const id = nextLayer++;
    me.current = id;
    openLayers.push(id);
    return () => {
      const i = openLayers.indexOf(id);
      if (i >= 0) openLayers.splice(i, 1);
    };
  }, []);
  return useCallback(() => me.current !== 0 && openLayers[openLayers.length - 1] === me.current, []);
}

export interface ModalProps {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}

export function Modal({ title, onClose, children, footer, wide }: ModalProps) {
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const pressedOnBackdrop = useRef(false);

  const isTop = useModalLayer();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && isTop()) closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isTop]);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (pressedOnBackdrop.current && e.target === e.currentTarget) closeRef.current();
        pressedOnBackdrop.current = false;
      }}
    >
      <div className={wide ? 'modal modal-wide' : 'modal'} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="modal-header">
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          <button type="button" className="icon-btn small" aria-label="Schließen" onClick={() => closeRef.current()}>
            <X size={16} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
