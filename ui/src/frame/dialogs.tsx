// Text prompt and confirmation. At most one request is shown; a newer one
// replaces it and the replaced caller is answered as cancelled.
import { useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import { Modal } from './Modal';

export interface PromptOptions {
  label?: string;
  placeholder?: string;
  value?: string;
  ok?: string;
}

export interface ConfirmOptions {
  ok?: string;
  danger?: boolean;
  // The label of the button that answers no ("Abbrechen" unless given).
  cancel?: string;
  // The focus starts on that button, so Enter keeps what is there.
  focusCancel?: boolean;
}

type DialogRequest =
  | { type: 'prompt'; key: number; title: string; options: PromptOptions; settle: (v: string | null) => void }
  | { type: 'confirm'; key: number; title: string; message: string; options: ConfirmOptions; settle: (v: boolean) => void };

interface DialogStore {
  request: DialogRequest | null;
}

export const useDialogStore = create<DialogStore>()(() => ({ request: null }));

let nextKey = 1;

function cancel(request: DialogRequest): void {
  if (request.type === 'prompt') request.settle(null);
  else request.settle(false);
}

function open(request: DialogRequest): void {
  const previous = useDialogStore.getState().request;
  useDialogStore.setState({ request });
  if (previous) cancel(previous);
}

function close(request: DialogRequest): void {
  if (useDialogStore.getState().request === request) useDialogStore.setState({ request: null });
}

export function showPrompt(title: string, options: PromptOptions = {}): Promise<string | null> {
  return new Promise((resolve) => {
    const request: DialogRequest = {
      type: 'prompt',
      key: nextKey++,
      title,
      options,
      settle: (v) => {
        close(request);
        resolve(v);
      },
    };
    open(request);
  });
}

export function showConfirm(title: string, message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return new Promise((resolve) => {
    const request: DialogRequest = {
      type: 'confirm',
      key: nextKey++,
      title,
      message,
      options,
      settle: (v) => {
        close(request);
        resolve(v);
      },
    };
    open(request);
  });
}

function PromptDialog({ request }: { request: Extract<DialogRequest, { type: 'prompt' }> }) {
  const { title, options, settle } = request;
  const [text, setText] = useState(options.value ?? '');
  const input = useRef<HTMLInputElement>(null);
  const blank = text.trim() === '';
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  return (
    <Modal
      title={title}
      onClose={() => settle(null)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => settle(null)}>
            Abbrechen
          </button>
          <button type="button" className="btn btn-primary" disabled={blank} onClick={() => settle(text)}>
            {options.ok ?? 'OK'}
          </button>
        </>
      }
    >
      <label className="field">
        {options.label && <span>{options.label}</span>}
        <input
          ref={input}
          value={text}
          placeholder={options.placeholder}
          aria-label={options.label ? undefined : title}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !blank) {
              e.preventDefault();
              settle(text);
            }
          }}
        />
      </label>
    </Modal>
  );
}

function ConfirmDialog({ request }: { request: Extract<DialogRequest, { type: 'confirm' }> }) {
  const { title, message, options, settle } = request;
  const ok = useRef<HTMLButtonElement>(null);
  const no = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    (options.focusCancel ? no : ok).current?.focus();
  }, []);
  return (
    <Modal
      title={title}
      onClose={() => settle(false)}
      footer={
        <>
          <button ref={no} type="button" className="btn" onClick={() => settle(false)}>
            {options.cancel ?? 'Abbrechen'}
          </button>
          <button
            ref={ok}
            type="button"
            className={options.danger ? 'btn btn-danger' : 'btn btn-primary'}
            onClick={() => settle(true)}
          >
            {options.ok ?? 'OK'}
          </button>
        </>
      }
    >
      <p>{message}</p>
    </Modal>
  );
}

export function DialogLayer() {
  const request = useDialogStore((s) => s.request);
  if (!request) return null;
  return request.type === 'prompt' ? (
    <PromptDialog key={request.key} request={request} />
  ) : (
    <ConfirmDialog key={request.key} request={request} />
  );
}
