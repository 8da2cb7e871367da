import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { RecognitionProgressLayer, recognitionProgressText, useRecognitionProgress } from './progress';

afterEach(() => {
  cleanup();
  useRecognitionProgress.setState({ progress: null });
});

describe('recognition progress', () => {
  it.each([
    [{ name: 'scan.pdf', page: 3, pages: 10 }, 'Texterkennung läuft … „scan.pdf“, Seite 3 von 10'],
    [{ name: 'akte.pdf', page: 1, pages: 1200 }, 'Texterkennung läuft … „akte.pdf“, Seite 1 von 1.200'],
    [{ name: 'scan.pdf', page: 0, pages: 0 }, 'Texterkennung läuft … „scan.pdf“'],
    [{ name: 'foto.png', page: 0, pages: 0 }, 'Texterkennung läuft … „foto.png“'],
  ])('%j → %s', (p, text) => {
    expect(recognitionProgressText(p)).toBe(text);
  });

  it('shows while a file is read and goes when the run ends', () => {
    render(<RecognitionProgressLayer />);
    expect(screen.queryByTestId('recognition-progress')).toBeNull();
    act(() => useRecognitionProgress.setState({ progress: { name: 'scan.pdf', page: 2, pages: 3 } }));
    const shown = screen.getByTestId('recognition-progress');
    expect(shown.getAttribute('role')).toBe('status');
    expect(shown.textContent).toBe('Texterkennung läuft … „scan.pdf“, Seite 2 von 3');
    act(() => useRecognitionProgress.setState({ progress: { name: 'scan.pdf', page: 3, pages: 3 } }));
    expect(screen.getByTestId('recognition-progress').textContent).toContain('Seite 3 von 3');
    act(() => useRecognitionProgress.setState({ progress: null }));
    expect(screen.queryByTestId('recognition-progress')).toBeNull();
  });
});
