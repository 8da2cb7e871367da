// Context menus and menu-button menus, one at a time.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { create } from 'zustand';

export type MenuItem =
  | { separator: true }
  | {
      separator?: false;
      label: string;
      icon?: ReactNode;
      onClick?: () => void;
      danger?: boolean;
      disabled?: boolean;
      checked?: boolean;
    };

interface OpenMenu {
  key: number;
  x: number;
  y: number;
  items: MenuItem[];
}

interface MenuStore {
  menu: OpenMenu | null;
}

export const useMenuStore = create<MenuStore>()(() => ({ menu: null }));

export const MENU_MARGIN = 8;
let nextKey = 1;

export function openMenu(x: number, y: number, items: MenuItem[]): void {
  useMenuStore.setState({ menu: { key: nextKey++, x, y, items } });
}

export function closeMenu(): void {
  useMenuStore.setState({ menu: null });
}

export function openContextMenu(e: { preventDefault(): void; stopPropagation(): void; clientX: number; clientY: number }, items: MenuItem[]): void {
  e.preventDefault();
  e.stopPropagation();
  openMenu(e.clientX, e.clientY, items);
}

export function openMenuAt(element: Element, items: MenuItem[]): void {
  const r = element.getBoundingClientRect();
  openMenu(r.left, r.bottom + 4, items);
}

// Keeps a menu of the given size MENU_MARGIN px inside the window.
export function clampMenu(x: number, y: number, width: number, height: number, winW: number, winH: number) {
  return {
    x: Math.min(x, winW - width - MENU_MARGIN),
    y: Math.min(y, winH - height - MENU_MARGIN),
  };
}

function MenuView({ menu }: { menu: OpenMenu }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: menu.x, y: menu.y });

  useLayoutEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = ref.current;
      if (!el) return;
      const r = el.getBoundingClientRect();
      setPos(clampMenu(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight));
    });
    return () => cancelAnimationFrame(frame);
  }, [menu]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeMenu();
    };
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeMenu();
    };
    const onBlur = () => closeMenu();
    window.addEventListener('keydown', onKey);
    // Started after the opening event, so the press that opened the menu does not close it.
    const timer = setTimeout(() => {
      window.addEventListener('mousedown', onPress);
      window.addEventListener('blur', onBlur);
    }, 0);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onPress);
      window.removeEventListener('blur', onBlur);
    };
  }, [menu]);

  return (
    <div ref={ref} className="menu" role="menu" style={{ left: pos.x, top: pos.y }}>
      {menu.items.map((item, i) =>
        item.separator ? (
          <div key={i} className="menu-sep" role="separator" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={item.danger ? 'menu-item danger' : 'menu-item'}
            disabled={item.disabled}
            onClick={() => {
              if (item.disabled) return;
              closeMenu();
              item.onClick?.();
            }}
          >
            <span className="menu-icon">{item.icon}</span>
            <span className="menu-label">{item.label}</span>
            {item.checked && <span className="menu-check">✓</span>}
          </button>
        ),
      )}
    </div>
  );
}

export function MenuLayer() {
  const menu = useMenuStore((s) => s.menu);
  return menu ? <MenuView key={menu.key} menu={menu} /> : null;
}
