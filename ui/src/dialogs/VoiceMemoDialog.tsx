// Records a voice memo from the microphone and hands it over as an audio
// file. One start at a time; closing stops the recorder, the microphone and
// the timer, also when the microphone is granted only after the close.
import { useEffect, useRef, useState } from 'react';
import { Circle, Square } from 'lucide-react';
import { Modal } from '../frame/Modal';
import { failureText, showError } from '../frame/toasts';
import { DialogError, useCloseAsking } from './common';
import { fileStamp } from './time';
import '../styles/dialogs.css';

export const RECORDING_TYPES = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4', 'audio/webm'];
export const MIC_ERROR = 'Kein Zugriff auf das Mikrofon. Bitte die Berechtigung erlauben und erneut versuchen.';
export const CHUNK_MS = 500;
export const TICK_MS = 250;

export type VoiceState = 'idle' | 'starting' | 'recording' | 'done' | 'error';

export const VOICE_DISCARD = {
  title: 'Aufnahme verwerfen?',
  message: 'Die Aufnahme ist noch nicht in der Notiz und geht verloren.',
  keep: 'Zurück zur Aufnahme',
};

export interface VoiceFile {
  bytes: Blob;
  name: string;
  mime: string;
}

export function elapsedText(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

// The file type (up to the first ";") and the extension of a recording.
export function recordingFile(type: string): { mime: string; ext: string } {
  const mime = type.split(';')[0].trim() || 'audio/webm';
  const ext = mime.includes('ogg') ? 'ogg' : mime.includes('mp4') ? 'm4a' : 'webm';
  return { mime, ext };
}

export function pickRecordingType(supported: (type: string) => boolean): string | undefined {
  return RECORDING_TYPES.find((t) => {
    try {
      return supported(t);
    } catch {
      return false;
    }
  });
}

export interface VoiceMemoDialogProps {
  onSave: (file: VoiceFile) => unknown;
  onClose: () => void;
}

export function VoiceMemoDialog({ onSave, onClose }: VoiceMemoDialogProps) {
  const [state, setState] = useState<VoiceState>('idle');
  const [error, setError] = useState('');
  const [elapsed, setElapsed] = useState(0);
  const [recording, setRecording] = useState<Blob | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const recorder = useRef<MediaRecorder | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const previewRef = useRef<string | null>(null);
  const open = useRef(true);
  const starting = useRef(false);

  const stopTimer = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };
  const stopTracks = () => {
    stream.current?.getTracks().forEach((t) => t.stop());
    stream.current = null;
  };
  const setPreviewUrl = (url: string | null) => {
    if (previewRef.current) URL.revokeObjectURL(previewRef.current);
    previewRef.current = url;
    setPreview(url);
  };

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      stopTimer();
      const r = recorder.current;
      if (r && r.state !== 'inactive') {
        try {
          r.stop();
        } catch {
          // Already stopped.
        }
      }
      stopTracks();
      if (previewRef.current) URL.revokeObjectURL(previewRef.current);
      previewRef.current = null;
    };
  }, []);

  const start = async () => {
    if (starting.current) return;
    const r = recorder.current;
    if (r && r.state !== 'inactive') return;
    starting.current = true;
    setError('');
    setState('starting');
    try {
      await record();
    } finally {
      starting.current = false;
    }
  };

  const record = async () => {
    let mic: MediaStream;
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error('no media devices');
      mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch {
      if (!open.current) return;
      setState('error');
      setError(MIC_ERROR);
      return;
    }
    const release = () => {
      mic.getTracks().forEach((t) => t.stop());
      if (stream.current === mic) stream.current = null;
    };
    if (!open.current) {
      release();
      return;
    }
    stream.current = mic;
    const type = pickRecordingType((t) => MediaRecorder.isTypeSupported(t));
    let rec: MediaRecorder;
    try {
      rec = type ? new MediaRecorder(mic, { mimeType: type }) : new MediaRecorder(mic);
    } catch {
      release();
      setState('error');
      setError(MIC_ERROR);
      return;
    }
    const chunks: Blob[] = [];
    rec.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data);
    };
    rec.onstop = () => {
      if (recorder.current === rec) stopTimer();
      release();
      if (!open.current) return;
      const blob = new Blob(chunks, { type: rec.mimeType || type || 'audio/webm' });
      setRecording(blob);
      setPreviewUrl(URL.createObjectURL(blob));
      setState('done');
    };
    try {
      rec.start(CHUNK_MS);
    } catch {
      release();
      setState('error');
      setError(MIC_ERROR);
      return;
    }
    recorder.current = rec;
    const began = Date.now();
    setElapsed(0);
    setState('recording');
    stopTimer();
    timer.current = setInterval(() => setElapsed(Math.floor((Date.now() - began) / 1000)), TICK_MS);
  };

  const stop = () => {
    const r = recorder.current;
    if (r && r.state !== 'inactive') r.stop();
  };

  const insert = async () => {
    if (!recording) return;
    const { mime, ext } = recordingFile(recording.type);
    setBusy(true);
    setError('');
    try {
      await onSave({ bytes: recording, name: `Sprachnotiz ${fileStamp()}.${ext}`, mime });
    } catch (err) {
      if (open.current) setError(failureText(err));
      showError(err);
    }
    if (open.current) setBusy(false);
  };

  // Escape, the backdrop, the close button and "Abbrechen" ask first while
  // recording or once a recording exists.
  const made = () => recording !== null || recorder.current?.state === 'recording';
  const close = useCloseAsking(onClose, made, VOICE_DISCARD);

  const isRecording = state === 'recording';
  return (
    <Modal
      title="Sprachnotiz aufnehmen"
      onClose={close}
      footer={
        <>
          <button type="button" className="btn" onClick={close}>
            Abbrechen
          </button>
          <button type="button" className="btn btn-primary" disabled={!recording || busy} onClick={() => void insert()}>
            In die Notiz einfügen
          </button>
        </>
      }
    >
      <div className="voice-memo">
        <div className={isRecording ? 'voice-time recording' : 'voice-time'} aria-live="polite">
          {isRecording && <span className="rec-dot" aria-hidden />}
          {elapsedText(elapsed)}
        </div>
        {isRecording ? (
          <button type="button" className="btn btn-danger" onClick={stop}>
            <Square size={15} />
            Aufnahme beenden
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={state === 'starting'} onClick={() => void start()}>
            <Circle size={15} fill="currentColor" />
            {state === 'done' ? 'Neu aufnehmen' : 'Aufnahme starten'}
          </button>
        )}
        {preview && <audio className="voice-preview" controls src={preview} />}
        <DialogError text={error} />
      </div>
    </Modal>
  );
}
