// The dialog frame. Escape, a press on the backdrop and the close button
// call onClose; only the newest open layer (a Modal, or a view over the
// whole window such as the PDF viewer) reacts to Escape. Every layer holds
// the focus while it is the newest and gives it back on closing.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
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

// The elements inside `root` that Tab reaches.
export function tabStops(root: HTMLElement): HTMLElement[] {
  const all = root.querySelectorAll<HTMLElement>(
    'button, [href], input, select, textarea, audio[controls], [tabindex]:not([tabindex="-1"])',
  );
  return Array.from(all).filter((el) => !el.hasAttribute('disabled') && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

function firstField(root: HTMLElement): HTMLElement | null {
  return tabStops(root).find((el) => el.matches('input, select, textarea')) ?? null;
}

// Keeps the focus inside `root` while the layer is the newest: on opening it
// moves in (to `start`, else the first field, else `root`) unless something
// inside already has it; Tab and Shift+Tab go round inside; whatever takes
// the focus behind the layer gives it back. On closing, the element that had
// the focus before gets it again.
export function useFocusTrap(
  root: RefObject<HTMLElement | null>,
  isTop: () => boolean,
  start?: RefObject<HTMLElement | null>,
): void {
  const [opener] = useState(() => (typeof document !== 'undefined' ? document.activeElement : null));
  // False from the moment the layer closes: the focus may leave then.
  const holding = useRef(true);

  useEffect(() => {
    const box = root.current;
    if (!box) return;
    const enter = () => {
      const target = start?.current ?? firstField(box) ?? box;
      target.focus({ preventScroll: true });
    };
    if (!box.contains(document.activeElement)) enter();
    const onFocus = (e: FocusEvent) => {
      if (!holding.current || !isTop() || (e.target instanceof Node && box.contains(e.target))) return;
      enter();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.defaultPrevented || !holding.current || !isTop()) return;
      const stops = tabStops(box);
      if (stops.length === 0) {
        e.preventDefault();
        box.focus({ preventScroll: true });
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      if (at < 0 || (e.shiftKey && at === 0) || (!e.shiftKey && at === stops.length - 1)) {
        e.preventDefault();
        const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
        stops[next].focus();
      }
    };
    document.addEventListener('focusin', onFocus);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('focusin', onFocus);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [root, isTop, start]);

  // Runs before the layer leaves the page, while its focus is still seen.
  useLayoutEffect(() => {
    const box = root.current;
    holding.current = true;
    return () => {
      holding.current = false;
      const active = document.activeElement;
      const inside = !active || active === document.body || (box !== null && box.contains(active));
      if (inside && opener instanceof HTMLElement && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, [root, opener]);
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
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box, isTop);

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
      <div
        ref={box}
        className={wide ? 'modal modal-wide' : 'modal'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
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
